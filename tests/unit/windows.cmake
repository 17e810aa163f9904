# The unit suites of the Windows build, run under Wine: the modules and platform concerns that
# Windows has so far (deps/windows.md lists what is missing). Files and cases that drive a Linux
# mechanism (POSIX processes, permission bits, XDG variables, TZ names) are left out; on Windows the
# configuration's files take the access list of the user's profile, and only read-only counts.

orbika_unit_test(config_tests
  SOURCES config/config_test.cpp config/dirs_test.cpp config/terminals_test.cpp config/locale_test.cpp
  LIBS orbika_config orbika_test_support
  FILTER -ConfigTest.FileAndDirectoryAreOwnerOnly:ConfigTest.UncreatableDirectoryGivesAnErrorNamingTheCause:DirsTest.CurrentNameIsCreatedOwnerOnlyWhenNeitherExists)

orbika_unit_test(journal_tests
  SOURCES payjournal/journal_test.cpp
  LIBS orbika_payjournal orbika_platform orbika_test_support
  FILTER -JournalTest.OpenCreatesAnOwnerOnlyDirectoryAndKeepsRowsAcrossOpens:JournalTest.FilesAreOwnerOnly)

orbika_unit_test(api_tests
  SOURCES api/server_url_test.cpp api/client_test.cpp api/endpoints_test.cpp api/fake_service_test.cpp
  LIBS orbika_api orbika_fake_service
  # Open under Wine 8, as in platform_tests: a cut body's connection is kept.
  FILTER -ClientTest.ReadsAtMostOneMebibyteAndDropsTheConnectionOfALongerBody)

orbika_unit_test(printer_tests
  SOURCES printer/address_test.cpp printer/tcp_output_test.cpp
  LIBS orbika_printer orbika_tcp_sink orbika_test_support
  # Wine 8 has no SIO_TCP_INFO, so the bytes a printer never took cannot be seen there.
  FILTER -PrintTcpTest.BytesThePrinterNeverTookFailWithATimeOut)

add_executable(payment_crash_helper payment/crash_helper.cpp)
target_link_libraries(payment_crash_helper PRIVATE orbika_payment)
orbika_unit_test(payment_tests
  SOURCES payment/providers_test.cpp payment/select_test.cpp payment/devadapter_test.cpp payment/slip_test.cpp
          payment/report_test.cpp payment/runner_test.cpp payment/crash_test.cpp
  LIBS orbika_payment orbika_fake_service)
target_compile_definitions(payment_tests PRIVATE ORBIKA_PAYMENT_CRASH_HELPER="$<TARGET_FILE:payment_crash_helper>")
add_dependencies(payment_tests payment_crash_helper)

pkg_check_modules(RENDER_TEST_DEPS REQUIRED IMPORTED_TARGET freetype2 libpng)
orbika_unit_test(render_tests
  SOURCES render/document_test.cpp render/render_test.cpp render/escpos_test.cpp render/receipt_test.cpp
          render/png_test.cpp
  LIBS orbika_render orbika_platform orbika_test_support PkgConfig::RENDER_TEST_DEPS)

add_executable(platform_test_helper platform/windows/test_helper.cpp platform/helper_modes.cpp)
target_link_libraries(platform_test_helper PRIVATE orbika_platform)
orbika_unit_test(platform_tests
  SOURCES platform/agent_lock_test.cpp platform/autostart_test.cpp platform/secret_store_test.cpp
          platform/log_file_test.cpp platform/windows/windows_test.cpp platform/windows/child_process.cpp
          platform/instance_guard_test.cpp platform/executable_swap_test.cpp platform/windows/restart_test.cpp
          platform/windows/spooler_test.cpp platform/tcp_test.cpp platform/http_test.cpp
          platform/windows/child_process_test.cpp
  LIBS orbika_platform orbika_tcp_sink orbika_fake_service orbika_test_support
  # Open under Wine 8 (not Linux matters, still to be solved): a cut body's connection, the proxy
  # from the environment, an oversized response header.
  FILTER -LogFileTest.LinesCarryLocalDateAndTimeInAnOwnerOnlyFile:WindowsLocalTimeTest.*:WindowsSpoolerTest.*:HttpTest.ABodyPastTheLimitIsCutThereAndItsConnectionDropped:HttpTest.ProxyComesFromTheEnvironmentExceptForLoopback:HttpTest.WithoutAnAnswerTheTransferFailsWithTheCause)
target_compile_definitions(platform_tests PRIVATE ORBIKA_PLATFORM_HELPER="$<TARGET_FILE:platform_test_helper>")
add_dependencies(platform_tests platform_test_helper)
# Wine's spooler lists the queues of a private CUPS scheduler when CUPS_SERVER names it, taking them as
# it loads; these cases run here alone, with no other test program loading it at the same moment.
add_test(NAME platform_spooler_tests
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-cupsd.sh ${PROJECT_SOURCE_DIR}/tests/support/windows-spooler.sh
                 ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:platform_tests> --gtest_filter=WindowsSpoolerTest.*)
set_tests_properties(platform_spooler_tests PROPERTIES RUN_SERIAL TRUE)
# Wine takes the zone from the environment of the Linux process that starts it.
add_test(NAME platform_localtime_tests COMMAND platform_tests --gtest_filter=WindowsLocalTimeTest.*)
set_tests_properties(platform_localtime_tests PROPERTIES ENVIRONMENT TZ=America/St_Johns)

# The reference receipts print the same bytes as from the Linux build.
add_test(NAME receipt_hashes COMMAND ${PROJECT_SOURCE_DIR}/tests/support/receipt-hashes.sh
                                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:orbika-receipt>)

# The programs we ship are single files.
find_program(ORBIKA_OBJDUMP ${ORBIKA_MINGW_TRIPLET}-objdump REQUIRED)
foreach(program orbika-receipt orbika-agent)
  add_test(NAME windows_imports.${program} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/windows-imports.sh
                                                   ${ORBIKA_OBJDUMP} $<TARGET_FILE:${program}>)
endforeach()

# The tray and the window on a Wine desktop of their own with a shell, on a private X server
# (windows/with-wine-desktop.sh); the window starts a stand-in msedge.exe or a stand-in browser.
add_executable(edge_stub platform/windows/edge_stub.cpp)
add_executable(windows_ui_tests platform/windows/tray_test.cpp platform/windows/window_test.cpp)
target_link_libraries(windows_ui_tests PRIVATE orbika_platform orbika_test_support shell32 GTest::gtest_main)
target_compile_definitions(windows_ui_tests PRIVATE
  ORBIKA_TRAY_ICON="${PROJECT_SOURCE_DIR}/assets/appicon-64.png" ORBIKA_EDGE_STUB="$<TARGET_FILE:edge_stub>"
  ORBIKA_BROWSER_STUB="${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/browser-stub.sh")
add_dependencies(windows_ui_tests edge_stub)
add_test(NAME windows_ui_tests COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/with-wine-desktop.sh
                                       ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:windows_ui_tests>)
set_tests_properties(windows_ui_tests PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# The shipped programs' version resource and icon.
orbika_unit_test(windows_resource_tests
  SOURCES platform/windows/resources_test.cpp
  LIBS version shell32)
target_compile_definitions(windows_resource_tests PRIVATE ORBIKA_RESOURCE_PROGRAM="$<TARGET_FILE:orbika-agent>"
                                                          ORBIKA_VERSION="${ORBIKA_VERSION}")
add_dependencies(windows_resource_tests orbika-agent)

# The agent loop, the controller, the page's server, the command line and the updater, as on Linux.
# Left out: a payment program as a terminal (its stand-in, fake_pay_cli, is POSIX; the Windows child
# process has its own cases in platform_tests), a keyring out of reach (DPAPI always answers), a TZ
# name and a folder made unwritable with chattr.
orbika_unit_test(agent_tests
  SOURCES agent/agent_fixture.cpp agent/runner_test.cpp agent/settings_test.cpp agent/pairing_test.cpp
          agent/jobs_test.cpp agent/printers_test.cpp agent/supervised_test.cpp agent/runner_payments_test.cpp
          agent/terminals_test.cpp agent/unicode_home_test.cpp agent/printer_ops_test.cpp agent/job_documents_test.cpp
  LIBS orbika_agent orbika_desktop orbika_fake_service orbika_tcp_sink orbika_test_support
  FILTER -TerminalsTest.*:PrinterOpsTest.*:PrintersTest.*:RunnerPaymentsTest.SlipsArePrintedOnTheReceiptPrinterForApprovedPaymentsOnly:PairingTest.OnlyAMissingPairingCountsAsNotPaired:RunnerTest.RefusesToRunUnpaired:TestReceiptTest.BlocksFollowThePurpose)
target_compile_definitions(agent_tests PRIVATE ORBIKA_FAKE_PAY_CLI="")
# Each case waits about a second for Wine's idle connection to let the fake service stop; the cases
# of printers and terminals run beside the rest.
add_test(NAME agent_tests.devices COMMAND agent_tests --gtest_filter=TerminalsTest.*:PrinterOpsTest.*:PrintersTest.*)
set_tests_properties(agent_tests.devices PROPERTIES TIMEOUT 300)

# The restart after an automatic install starts the previous program, a shell script here: the
# Windows restart has its cases in platform_tests (restart_test.cpp).
orbika_unit_test(desktop_tests
  SOURCES desktop/supervisor_test.cpp desktop/venue_logo_test.cpp desktop/state_test.cpp desktop/app_test.cpp
          desktop/tray_menu_test.cpp desktop/update_loop_test.cpp
  LIBS orbika_controller orbika_test_support orbika_fake_service
  FILTER -AppUpdateTest.AnAutomaticInstallWaitsForItsHourThenRestartsIntoTheNewVersion)

orbika_unit_test(bridge_tests
  SOURCES desktop/bridge_test.cpp
  LIBS orbika_bridge orbika_platform orbika_test_support PkgConfig::HTTPLIB)

orbika_unit_test(program_tests
  SOURCES desktop/program_test.cpp desktop/command_line_test.cpp desktop/start_line_test.cpp
          desktop/pair_command_test.cpp desktop/update_restart_test.cpp
  LIBS orbika_program orbika_platform orbika_config orbika_fake_service)

orbika_unit_test(update_tests
  SOURCES update/updater_test.cpp update/manifest_test.cpp update/version_test.cpp update/unpack_test.cpp
          update/digest_test.cpp
  LIBS orbika_update orbika_fake_service orbika_test_support
  FILTER -UpdaterTest.AnInstallationItCannotWriteIsLeftToThePackageManager)

# The autostart registration is the Wine user's Run key, one for all the suites: those that write or
# read it take turns.
set_tests_properties(platform_tests desktop_tests program_tests PROPERTIES RESOURCE_LOCK windows_run_key)

# The longest entries start first, so that none is left running alone at the end (a fresh clone has
# no timings of its own yet).
set_tests_properties(agent_tests agent_tests.devices api_tests PROPERTIES COST 50)
