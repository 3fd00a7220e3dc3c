// Shared contexts fail loudly when a provider is missing (Solid's useContext answers undefined).
import { type Context, createContext, useContext } from "solid-js";

export function fail(message: string): never {
  throw new Error(message);
}

/** A context together with the hook that reads it. */
export function defineContext<T>(name: string): [Context<T | undefined>, () => T] {
  const context = createContext<T>();
  const use = () => useContext(context) ?? fail(`use${name}() needs its provider in the application shell.`);
  return [context, use];
}
