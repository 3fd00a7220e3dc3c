// Firmware files as a user would pick them in the wizard's file dialog.

/** An Intel HEX image of `size` bytes from address 0, 16 bytes a record. */
export function intelHex(size) {
  const lines = [];
  for (let address = 0; address < size; address += 16) {
    const data = Array.from({ length: Math.min(16, size - address) }, (_, i) => (address + i) & 0xff);
    const bytes = [data.length, address >> 8, address & 0xff, 0, ...data];
    const checksum = (256 - (bytes.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
    lines.push(`:${[...bytes, checksum].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join('')}`);
  }
  lines.push(':00000001FF');
  return `${lines.join('\n')}\n`;
}
