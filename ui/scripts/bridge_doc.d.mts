export const BEGIN: string;
export const END: string;
export function shape_text(shape: unknown): string;
export function contract_tables(contract: unknown): string;
export function with_contract_tables(doc: string, contract: unknown): string;
