// The page's icon: the game's figure as the terminal shows it, standing on
// the ground before a pole, each character cell a block on black. Drawn on
// a grid of 64 by 64 units (a character cell is 4 units wide and 8 high,
// as a terminal's are about twice as high as wide), and written as a PNG
// of any multiple of 64 pixels or as an SVG. The same bytes on every run:
// nothing in it depends on the time, the machine or a font.
import { deflateSync } from "node:zlib";

// The figure, as display/display.cpp draws it ("@" cells, top row first).
export const figure = [
  " @@@ ",
  "  @  ",
  "@@@@@",
  "  @  ",
  " @ @ ",
];

const grid = 64;
const cellWidth = 4;
const cellHeight = 8;
// The scene in character cells: 14 columns of ground under the figure
// (columns 1 to 5, as in the game) and a pole two cells high.
const columns = 14;
const groundRow = 5;
const poleColumn = 10;
const poleHeight = 2;
const left = (grid - columns * cellWidth) / 2;
const top = (grid - (groundRow + 1) * cellHeight) / 2;

const background = [0x00, 0x00, 0x00];
// The terminal's foreground (page.js's theme) for the figure, a dimmer grey
// for the ground and the pole, so that the figure stands out when small.
const figureColour = [0xd0, 0xd0, 0xd0];
const sceneColour = [0x70, 0x70, 0x70];

// The filled blocks, in grid units: { x, y, width, height, colour }, one
// per character cell, a unit short of the cell each way, so that the cells
// show apart.
export function blocks() {
  const list = [];
  const cell = (column, row, colour) =>
    list.push({ x: left + column * cellWidth, y: top + row * cellHeight,
      width: cellWidth - 1, height: cellHeight - 1, colour });
  figure.forEach((line, row) => {
    [...line].forEach((c, dx) => {
      if (c === "@") cell(1 + dx, row, 1);
    });
  });
  for (let row = groundRow - poleHeight; row < groundRow; ++row) cell(poleColumn, row, 2);
  for (let column = 0; column < columns; ++column) cell(column, groundRow, 2);
  return list;
}

const palette = [background, figureColour, sceneColour];
const hex = (rgb) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");

export function iconSvg() {
  const rects = blocks().map((b) =>
    `<rect x="${b.x}" y="${b.y}" width="${b.width}" height="${b.height}" fill="${hex(palette[b.colour])}"/>`);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${grid} ${grid}" shape-rendering="crispEdges">\n` +
    `<rect width="${grid}" height="${grid}" fill="${hex(background)}"/>\n${rects.join("\n")}\n</svg>\n`;
}

// ------------------------------------------------------------ PNG

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// A PNG of size x size pixels, one palette index a pixel: every block
// covers whole pixels, since size is a multiple of the grid.
export function iconPng(size) {
  if (size % grid !== 0) throw new Error(`the icon's size must be a multiple of ${grid}`);
  const scale = size / grid;
  const pixels = new Uint8Array(size * size);
  for (const b of blocks())
    for (let y = b.y * scale; y < (b.y + b.height) * scale; ++y)
      pixels.fill(b.colour, y * size + b.x * scale, y * size + (b.x + b.width) * scale);
  // Each row after its filter byte (0: none).
  const rows = Buffer.alloc(size * (size + 1));
  for (let y = 0; y < size; ++y) rows.set(pixels.subarray(y * size, (y + 1) * size), y * (size + 1) + 1);

  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per index
  header[9] = 3; // a palette
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("PLTE", Buffer.from(palette.flat())),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
