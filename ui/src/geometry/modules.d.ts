declare module "@tarnell/boards" {
  const value: unknown;
  export default value;
}
declare module "@tarnell/layout-query" {
  /** The program's GraphQL layout query, taken from the configurator client's source at build time. */
  const text: string;
  export default text;
}
declare module "@tarnell/reason-phrases" {
  /** The HTTP client's reason phrase of each status, taken from its source at build time. */
  export const REASON_PHRASES: ReadonlyMap<number, string>;
  /** What stands in place of the phrase for a status the table lacks. */
  export const UNKNOWN_STATUS: string;
}
