// Drawing of the sphere coverage the library reports: which of its 72
// equal-area direction bins (6 bands of equal height in z, band 0 lowest,
// × 12 sectors of 30° azimuth starting at −x and turning towards −y, +x,
// +y) hold a reading, and the sentence that says which way to turn the
// sensor to fill the empty ones. The occupancy itself comes from the
// WebAssembly module; this file only draws it and words it.
export const BANDS = 6;
export const SECTORS = 12;

export function binOutline(bin) {
  const band = Math.floor(bin / SECTORS), sector = bin % SECTORS;
  return {
    zLow: -1 + (2 * band) / BANDS,
    zHigh: -1 + (2 * (band + 1)) / BANDS,
    azimuthLow: -Math.PI + (2 * Math.PI * sector) / SECTORS,
    azimuthHigh: -Math.PI + (2 * Math.PI * (sector + 1)) / SECTORS,
  };
}

// Unit direction of a bin's centre (sensor axes).
export function binCentre(bin) {
  const { zLow, zHigh, azimuthLow, azimuthHigh } = binOutline(bin);
  const z = (zLow + zHigh) / 2, a = (azimuthLow + azimuthHigh) / 2;
  const s = Math.sqrt(1 - z * z);
  return [s * Math.cos(a), s * Math.sin(a), z];
}

const AXIS_NAMES = ['x', 'y', 'z'];

// The sentence on which way to turn the sensor, from the occupancy (array
// of 72 booleans) and the field's inclination (degrees, positive down;
// NaN when unknown).
export function turnAdvice(occupied, inclinationDegrees) {
  const empty = [];
  occupied.forEach((full, bin) => { if (!full) empty.push(bin); });
  if (empty.length === 0) return 'Every direction bin holds a reading: coverage is complete.';
  // The empty bins' mean direction names the side of the sensor that has
  // not yet faced along the field.
  const mean = [0, 0, 0];
  for (const bin of empty) binCentre(bin).forEach((v, k) => { mean[k] += v; });
  const length = Math.hypot(...mean);
  const share = `${empty.length} of ${occupied.length} direction bins are empty`;
  if (length < 0.25 * empty.length) {
    return `${share}, spread over the sphere: keep turning the sensor slowly through every orientation, `
      + 'including upside down and on each side.';
  }
  const k = mean.map(Math.abs).indexOf(Math.max(...mean.map(Math.abs)));
  const side = `${mean[k] < 0 ? '−' : '+'}${AXIS_NAMES[k]}`;
  const along = Number.isFinite(inclinationDegrees)
    ? `towards magnetic north, tilted ${Math.abs(inclinationDegrees).toFixed(0)}° ${inclinationDegrees >= 0 ? 'down' : 'up'}`
    : 'along the magnetic field';
  return `${share}, mostly around the sensor's ${side} axis: turn the sensor so that its ${side} axis points `
    + `${along}, and sweep slowly around that pose.`;
}

// Draws the occupancy as a 12 × 6 map (top row +z), hatching the empty
// bins. counts: array of 72 numbers (readings per bin).
export function drawCoverage(canvas, counts, title) {
  const context = canvas.getContext('2d');
  const width = canvas.width, height = canvas.height;
  const left = 44, top = 30, right = 10, bottom = 30;
  const cellW = (width - left - right) / SECTORS, cellH = (height - top - bottom) / BANDS;
  context.clearRect(0, 0, width, height);
  context.fillStyle = '#fff';
  context.fillRect(0, 0, width, height);
  context.font = '16px system-ui, sans-serif';
  context.fillStyle = '#1b1f24';
  context.fillText(title, left, 20);
  const most = Math.max(1, ...counts);
  for (let bin = 0; bin < counts.length; bin++) {
    const band = Math.floor(bin / SECTORS), sector = bin % SECTORS;
    const x = left + sector * cellW, y = top + (BANDS - 1 - band) * cellH;
    if (counts[bin] > 0) {
      const shade = 0.35 + 0.65 * Math.min(1, counts[bin] / most);
      context.fillStyle = `rgba(31, 111, 209, ${shade.toFixed(3)})`;
      context.fillRect(x, y, cellW, cellH);
    } else {
      context.fillStyle = '#fdecea';
      context.fillRect(x, y, cellW, cellH);
      context.strokeStyle = '#c62828';
      context.lineWidth = 1.5;
      context.beginPath();
      context.moveTo(x + 4, y + 4); context.lineTo(x + cellW - 4, y + cellH - 4);
      context.moveTo(x + cellW - 4, y + 4); context.lineTo(x + 4, y + cellH - 4);
      context.stroke();
    }
    context.strokeStyle = '#d0d7de';
    context.lineWidth = 1;
    context.strokeRect(x, y, cellW, cellH);
  }
  context.fillStyle = '#57606a';
  context.textAlign = 'center';
  ['−x', '−y', '+x', '+y', '−x'].forEach((label, i) => {
    context.fillText(label, left + (i * SECTORS * cellW) / 4, height - 10);
  });
  context.textAlign = 'right';
  context.fillText('+z', left - 6, top + 12);
  context.fillText('−z', left - 6, top + BANDS * cellH - 4);
  context.textAlign = 'left';
}
