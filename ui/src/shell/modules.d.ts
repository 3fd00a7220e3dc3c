declare module "@tarnell/page-styles" {
  /** Each page sheet's address and integrity value, by sheet name, in cascade order (see scripts/tarnell-build.mjs). */
  const sheets: Record<string, { href: string; integrity: string | null }>;
  export default sheets;
}
