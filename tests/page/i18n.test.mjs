// The control panel's text tables: every key the views use, in every language, with the same
// placeholders; and the lookup's fallbacks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { I18N, LANGS, setLang, t } from "../../src/desktop/frontend/i18n.js";

const KEYS = `
tab_main tab_printers tab_terminal tab_settings tab_about toast_close toast_title_success toast_title_error
toast_title_warning toast_title_info another_copy err_bad_code err_too_many err_network err_no_printer
err_print_failed err_bad_addr err_save_failed err_not_paired err_offline err_server_error err_unknown update_title
update_text update_btn update_downloading update_restarting update_ok update_failed cancel confirm_title saved
pair_title pair_text pair_step1 pair_step2 pair_step3 code computer_name connect
agent_ok agent_warn agent_off starting status_ok status_offline choose_printer virtual_status metric_venue
metric_venue_sub metric_venue_none metric_server server_on server_off metric_rtt metric_rtt_na metric_printers
printers_none metric_ready metric_not_ready metric_payments pay_active pay_inactive recent_jobs col_type col_device
col_status col_time no_jobs job_ok job_fail pay_unknown job_receipt job_kitchen job_test job_test_receipt
job_test_kitchen job_test_bar job_pay quick_title quick_check quick_check_hint test_sent virtual_test support
support_btn col_preview preview_open preview_title preview_paper err_not_found err_render_failed
about_version_line about_copy_version about_copied about_copyright update_check update_up_to_date update_found
update_check_failed venue server_conn
printers_title printers_hint refresh printing_enabled printing_enabled_hint assigned_printers add_printer
no_assigned_printers add_printer_title edit_printer printer_system printer_purpose purpose_receipt purpose_kitchen
purpose_bar paper_width save auto_print kitchen_auto bar_auto test_short edit delete_printer_title
delete_printer_confirm printer_ready printer_missing printer_offline printer_virtual_err other_printers
printer_assigned virtual_tag network conn_local_short remove_printer no_printers virtual_warn lan_title lan_text add
lan_added lan_exists lan_address
terminal_title terminal_hint payments_enabled payments_enabled_hint terminal_card_title add_terminal pay_progress_1
pay_progress_2 pay_progress_3 pay_step_protocol pay_connect_hint pay_step_data pay_selected_protocol
pay_change_protocol pay_name pay_name_prefix pay_exchange_dir pay_cli_path pay_cli_args pay_transport
pay_transport_lan pay_transport_usb pay_address pay_terminal_id pay_step_connect pay_step_connect_hint
pay_cancel_edit pay_test pay_save pay_save_edit pay_saved pay_test_ok pay_test_fail pay_need_provider
pay_need_address pay_mode_stub pay_mode_dev terminal_name_fact terminal_mode terminal_path terminal_id_fact
terminal_last terminal_result terminal_none pay_term_active pay_term_active_hint pay_print_slip pay_print_slip_hint
pay_edit pay_clear pay_cleared pay_confirm_needed pay_confirm_text pay_confirm_btn pay_confirmed
settings_title settings_hint autostart autostart_hint update_settings update_settings_hint update_auto_check
update_auto_check_hint update_auto_install update_auto_install_hint update_install_hour update_install_hour_hint
display display_hint tray_icon_windows tray_icon_windows_hint hidden_hint_windows theme theme_hint theme_light
theme_dark theme_system language language_hint disconnect disconnect_hint disconnect_short disconnect_confirm
`
  .trim()
  .split(/\s+/);

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("every language has exactly the views' keys, none empty", () => {
  assert.deepEqual(LANGS, ["ru", "en", "ka"]);
  for (const lang of LANGS) {
    assert.deepEqual(Object.keys(I18N[lang]).sort(), [...KEYS].sort(), lang);
    for (const key of KEYS) assert.ok(I18N[lang][key].trim(), `${lang}.${key} is empty`);
  }
});

test("placeholders match the English text in every language", () => {
  for (const key of KEYS) {
    for (const lang of LANGS) {
      assert.deepEqual(placeholders(I18N[lang][key]), placeholders(I18N.en[key]), `${lang}.${key}`);
    }
  }
  assert.deepEqual(placeholders(I18N.en.update_text), ["current", "latest"]);
  assert.deepEqual(placeholders(I18N.en.about_version_line), ["arch", "version"]);
});

test("the texts the service's results and the tray rely on are word for word", () => {
  const cases = [
    ["en", "err_bad_code", "The code is wrong or expired. Get a new code on the website."],
    ["ru", "err_unknown", "Что-то пошло не так"],
    ["ka", "err_save_failed", "პარამეტრების შენახვა ვერ მოხერხდა"],
    ["ru", "pay_name_prefix", "Касса"],
    ["ka", "toast_title_info", "ინფო"],
    ["en", "virtual_test", "Sent, but “{name}” is not a receipt printer — nothing will print."],
  ];
  for (const [lang, key, text] of cases) assert.equal(I18N[lang][key], text, `${lang}.${key}`);
});

test("lookup falls back to English, then to the key, and fills placeholders by name", () => {
  setLang("ka");
  const saved = I18N.ka.saved;
  try {
    I18N.ka.saved = "";
    assert.equal(t("saved"), I18N.en.saved);
    delete I18N.ka.saved;
    assert.equal(t("saved"), I18N.en.saved);
  } finally {
    I18N.ka.saved = saved;
  }
  assert.equal(t("no_such_key"), "no_such_key");
  setLang("en");
  assert.equal(t("metric_rtt", { ms: 42 }), "RTT 42 ms");
  assert.equal(t("metric_rtt"), "RTT  ms");
  assert.equal(t("update_text", { current: 0, latest: "1.3" }), "You have v0. Better update to v1.3.");
  setLang("xx");
  assert.equal(t("saved"), "Saved");
});
