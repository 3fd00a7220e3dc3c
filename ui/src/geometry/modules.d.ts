declare module "@tarnell/boards" {
  const value: unknown;
  export default value;
}
declare module "@tarnell/layout-query" {
  /** The program's GraphQL layout query, taken from the configurator client's source at build time. */
  const text: string;
  export default text;
}
