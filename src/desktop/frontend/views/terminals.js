// The payment terminals of a state: the configured list, or the primary terminal alone.
export function payTerminalList(state) {
  if (state.payment_terminals && state.payment_terminals.length > 0) return state.payment_terminals;
  if (!state.pay_provider) return [];
  return [
    {
      id: 0,
      provider: state.pay_provider,
      name: state.pay_name || "",
      transport: state.pay_transport || "lan",
      address: state.pay_address || "",
      terminal_id: state.pay_terminal_id || "",
      exchange_dir: state.pay_exchange_dir || "",
      cli_path: state.pay_cli_path || "",
      cli_args: state.pay_cli_args || "",
      no_slip: state.pay_print_slip === false,
      enabled: true,
    },
  ];
}
