// Writes the command, shell service and event tables of docs/bridge.md from docs/bridge-contract.json, between
// the two marker lines. `npm run bridge-doc` rewrites the file; src/bridge/contract.test.ts fails
// while the tables in it differ from what this writes.
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const BEGIN = "<!-- bridge-contract: written by ui/scripts/bridge_doc.mjs from bridge-contract.json -->";
export const END = "<!-- bridge-contract: end -->";

const quoted = (names) => names.map((n) => `"${n}"`);
const either = (items) => (items.length < 2 ? items.join("") : `${items.slice(0, -1).join(", ")} or ${items.at(-1)}`);

/** A shape in words, short enough for a table cell; named shapes stay names. */
export function shape_text(shape) {
  if (typeof shape === "string") return shape === "none" ? "no answer" : shape;
  const [[kind, inner]] = Object.entries(shape);
  switch (kind) {
    case "string":
      return "string";
    case "type":
      return `\`${inner}\``;
    case "nullable":
      return `${shape_text(inner)} or null`;
    case "optional":
      return shape_text(inner);
    case "list":
      return `list of ${shape_text(inner)}`;
    case "tuple":
      return `[${inner.map(shape_text).join(", ")}]`;
    case "enum":
      return either(quoted(inner));
    case "fields":
      return `{${Object.keys(inner).join(", ")}}`;
    case "tagged":
      return either(Object.entries(inner).map(([name, data]) => (data === null ? `"${name}"` : `{"${name}": ${shape_text(data)}}`)));
    default:
      throw new Error(`unknown shape ${JSON.stringify(shape)}`);
  }
}

function argument_text(args) {
  const keys = Object.entries(args);
  if (keys.length === 0) return "none";
  return keys
    .map(([key, shape]) => {
      const optional = typeof shape === "object" && "optional" in shape;
      return `\`${key}\`${optional ? " (may be left out)" : ""}: ${shape_text(shape)}`;
    })
    .join("; ");
}

const cell = (text) => text.replaceAll("|", "\\|");

/** The three tables, marker lines included. */
export function contract_tables(contract) {
  const lines = [BEGIN, "", "| Command | Runs | Arguments | Answer |", "|---|---|---|---|"];
  for (const [name, command] of Object.entries(contract.commands)) {
    const answer = shape_text(command.answer) + (command.note ? ` (${command.note})` : "");
    lines.push(`| \`${name}\` | ${command.runs} | ${cell(argument_text(command.args))} | ${cell(answer)} |`);
  }
  lines.push("", "| Shell service | Arguments | Answer |", "|---|---|---|");
  for (const [name, service] of Object.entries(contract.services)) {
    const answer = shape_text(service.answer) + (service.note ? ` (${service.note})` : "");
    lines.push(`| ${cell(`\`${name}\``)} | ${cell(argument_text(service.args))} | ${cell(answer)} |`);
  }
  lines.push("", "| Event | From | Payload |", "|---|---|---|");
  for (const [name, event] of Object.entries(contract.events)) {
    const payload = shape_text(event.payload) + (event.note ? ` (${event.note})` : "");
    lines.push(`| \`${name}\` | ${event.from} | ${cell(payload)} |`);
  }
  lines.push("", END);
  return lines.join("\n");
}

/** The document with the text between its marker lines replaced by the tables. */
export function with_contract_tables(doc, contract) {
  const begin = doc.indexOf(BEGIN);
  const end = doc.indexOf(END);
  if (begin < 0 || end < begin) throw new Error("bridge.md has lost its marker lines");
  return doc.slice(0, begin) + contract_tables(contract) + doc.slice(end + END.length);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const docs = new URL("../../docs/", import.meta.url);
  const contract = JSON.parse(readFileSync(new URL("bridge-contract.json", docs), "utf8"));
  const doc_file = new URL("bridge.md", docs);
  writeFileSync(doc_file, with_contract_tables(readFileSync(doc_file, "utf8"), contract));
}
