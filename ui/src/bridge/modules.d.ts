declare module "@tarnell/bridge-contract" {
  /** docs/bridge-contract.json: the commands and events between page and program. */
  const value: unknown;
  export default value;
}
