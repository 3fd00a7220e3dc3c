// Strict readers for the program's JSON records: a missing or mistyped field fails the whole
// value, unknown fields are ignored. Enumerations are externally tagged (a unit variant is its
// name as a string, a variant with data an object with that one key).

export class DecodeError extends Error {
  constructor(
    readonly path: string,
    readonly problem: string,
  ) {
    super(path === "" ? problem : `${problem} at ${path}`);
    this.name = "DecodeError";
  }
}

/** Reads an unknown JSON value into T or throws a DecodeError naming where it went wrong. */
export type Decoder<T> = (value: unknown, path: string) => T;

export type Decoded<D> = D extends Decoder<infer T> ? T : never;

/** Runs a decoder from the top of a value; the error's message is the one shown in console lines. */
export function decode<T>(decoder: Decoder<T>, value: unknown): { ok: true; value: T } | { ok: false; error: string } {
  try {
    return { ok: true, value: decoder(value, "") };
  } catch (e) {
    if (e instanceof DecodeError) return { ok: false, error: e.message };
    throw e;
  }
}

/** What a JSON value is, as the readers' messages name it. */
export function describe(value: unknown): string {
  if (value === null) return "null";
  if (value === undefined) return "nothing";
  if (Array.isArray(value)) return "a sequence";
  if (typeof value === "string") return `string ${JSON.stringify(value)}`;
  if (typeof value === "number") return `number ${value}`;
  if (typeof value === "boolean") return `boolean \`${value}\``;
  return "a map";
}

function fail(path: string, value: unknown, expected: string): never {
  throw new DecodeError(path, `invalid type: ${describe(value)}, expected ${expected}`);
}

const join = (path: string, key: string | number) =>
  typeof key === "number" ? `${path}[${key}]` : path === "" ? key : `${path}.${key}`;

export const str: Decoder<string> = (v, p) => (typeof v === "string" ? v : fail(p, v, "a string"));

export const bool: Decoder<boolean> = (v, p) => (typeof v === "boolean" ? v : fail(p, v, "a boolean"));

export const num: Decoder<number> = (v, p) => (typeof v === "number" && Number.isFinite(v) ? v : fail(p, v, "a number"));

/** An unsigned integer of the given width; 64-bit values are read as far as a double holds them. */
export function uint(bits: 8 | 16 | 32 | 64): Decoder<number> {
  const max = bits === 64 ? Number.MAX_SAFE_INTEGER : 2 ** bits - 1;
  return (v, p) => {
    if (typeof v !== "number" || !Number.isInteger(v)) return fail(p, v, `u${bits}`);
    if (v < 0 || v > max) throw new DecodeError(p, `invalid value: integer \`${v}\`, expected u${bits}`);
    return v;
  };
}
export const u8 = uint(8);
export const u16 = uint(16);
export const u32 = uint(32);
export const u64 = uint(64);

/** Any JSON value, kept as it is (records whose inside belongs to another module). */
export const json: Decoder<unknown> = (v) => v;

/** A plain JSON object, its members not read. */
export const object: Decoder<Record<string, unknown>> = (v, p) =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : fail(p, v, "a map");

/** The value may be null (or absent); both read as null. */
export function nullable<T>(inner: Decoder<T>): Decoder<T | null> {
  return (v, p) => (v === null || v === undefined ? null : inner(v, p));
}

export function list<T>(item: Decoder<T>): Decoder<T[]> {
  return (v, p) => (Array.isArray(v) ? v.map((x, i) => item(x, join(p, i))) : fail(p, v, "a sequence"));
}

export function map<T>(item: Decoder<T>): Decoder<Record<string, T>> {
  return (v, p) => {
    const o = object(v, p);
    const out: Record<string, T> = {};
    for (const [k, x] of Object.entries(o)) out[k] = item(x, join(p, k));
    return out;
  };
}

export function tuple<A, B>(a: Decoder<A>, b: Decoder<B>): Decoder<[A, B]> {
  return (v, p) => {
    if (!Array.isArray(v)) return fail(p, v, "a tuple of size 2");
    if (v.length !== 2) throw new DecodeError(p, `invalid length ${v.length}, expected a tuple of size 2`);
    return [a(v[0], join(p, 0)), b(v[1], join(p, 1))];
  };
}

export function literal<const T extends string>(...names: T[]): Decoder<T> {
  return (v, p) => {
    if (typeof v !== "string") return fail(p, v, "a string");
    if (!(names as string[]).includes(v))
      throw new DecodeError(p, `unknown variant \`${v}\`, expected one of ${names.map((n) => `\`${n}\``).join(", ")}`);
    return v as T;
  };
}

type Fields = Record<string, Decoder<unknown>>;
type FieldsOut<F extends Fields> = { [K in keyof F]: Decoded<F[K]> };

/** A record: every listed field is read; a field whose decoder accepts null may be left out. */
export function record<F extends Fields>(fields: F): Decoder<FieldsOut<F>> {
  return (v, p) => {
    const o = object(v, p);
    const out: Record<string, unknown> = {};
    for (const [key, field] of Object.entries(fields)) {
      if (!(key in o)) {
        // Optional members may be left out; the decoder says whether null (and so absence) is fine.
        try {
          out[key] = field(undefined, join(p, key));
        } catch (e) {
          if (e instanceof DecodeError) throw new DecodeError(p, `missing field \`${key}\``);
          throw e;
        }
        continue;
      }
      out[key] = field(o[key], join(p, key));
    }
    return out as FieldsOut<F>;
  };
}

type Variants = Record<string, Decoder<unknown> | null>;
export type Tagged<V extends Variants> = {
  [K in keyof V]: V[K] extends Decoder<infer T> ? { [P in K]: T } : K;
}[keyof V];

/** An externally tagged enumeration: null marks a unit variant, a decoder a variant with data. */
export function tagged<V extends Variants>(variants: V): Decoder<Tagged<V>> {
  const names = Object.keys(variants);
  const unknown = (p: string, name: string): never => {
    throw new DecodeError(p, `unknown variant \`${name}\`, expected one of ${names.map((n) => `\`${n}\``).join(", ")}`);
  };
  return (v, p) => {
    if (typeof v === "string") {
      if (!(v in variants)) return unknown(p, v);
      if (variants[v] !== null) throw new DecodeError(p, `invalid type: unit variant, expected newtype variant \`${v}\``);
      return v as Tagged<V>;
    }
    const o = object(v, p);
    const keys = Object.keys(o);
    if (keys.length !== 1) throw new DecodeError(p, "invalid type: map, expected map with a single key");
    const name = keys[0];
    if (!(name in variants)) return unknown(p, name);
    const inner = variants[name];
    if (inner === null) {
      // A unit variant may also come as {"Name": null}.
      if (o[name] !== null) return fail(join(p, name), o[name], "unit variant");
      return name as Tagged<V>;
    }
    return { [name]: inner(o[name], join(p, name)) } as Tagged<V>;
  };
}

/** A value that must be empty (null or undefined): the result of a command that answers nothing. */
export const empty: Decoder<null> = (v, p) => (v === null || v === undefined ? null : fail(p, v, "unit"));

/** The variant name of an externally tagged value. */
export function variant_of(value: string | Record<string, unknown>): string {
  return typeof value === "string" ? value : Object.keys(value)[0];
}
