// The reports' charts, drawn by uPlot (vendored as published, MIT, in
// vendor/uplot-VERSION/; scripts/vendor-uplot fetches it). The library is a
// classic script that sets window.uPlot, loaded by the reports page alone so
// the board never pays for it.
import { h } from './dom.js';

export const UPLOT_DIR = '/assets/vendor/uplot-1.6.32';

let loading = null;

function addOnce(tag, attrs) {
  const selector = tag === 'link' ? `link[href="${attrs.href}"]` : `script[src="${attrs.src}"]`;
  const found = document.head.querySelector(selector);
  if (found) return found;
  const el = h(tag, attrs);
  document.head.append(el);
  return el;
}

// Resolves with uPlot once its script has run; a stylesheet may be loaded
// with it (the page's own), in parallel.
export function loadCharts({ styles = [] } = {}) {
  for (const href of [`${UPLOT_DIR}/uPlot.min.css`, ...styles]) addOnce('link', { rel: 'stylesheet', href });
  if (!loading) {
    loading = new Promise((resolve, reject) => {
      if (globalThis.uPlot) {
        resolve(globalThis.uPlot);
        return;
      }
      const script = addOnce('script', { src: `${UPLOT_DIR}/uPlot.iife.min.js` });
      script.addEventListener('load', () => resolve(globalThis.uPlot));
      script.addEventListener('error', () => {
        loading = null;
        script.remove();
        reject(new Error('The chart library did not load.'));
      });
    });
  }
  return loading;
}

// Colours for the screen (the page's dark theme) and for paper.
export const PALETTES = {
  screen: { axis: '#cfcfda', grid: '#4a4a58', bars: '#ff70c1', line: '#ffd166', before: '#8fb8ff' },
  print: { axis: '#000000', grid: '#bbbbbb', bars: '#777777', line: '#000000', before: '#3366cc' },
};

const font = (px) => `700 ${px}px system-ui, sans-serif`;

function axis(palette, extra = {}) {
  return { stroke: palette.axis, grid: { stroke: palette.grid, width: 1 }, ticks: { stroke: palette.grid, width: 1 }, font: font(14), labelFont: font(14), ...extra };
}

// Every chart marks its first drawing on the element (data-drawn) and the
// page's first one on the performance timeline ("mirevo:first-chart").
function drawnHook(el) {
  return (u) => {
    if (el.dataset.drawn === 'true') return;
    el.dataset.drawn = 'true';
    if (performance.getEntriesByName('mirevo:first-chart').length === 0) performance.mark('mirevo:first-chart');
    el.dispatchEvent(new CustomEvent('chart-drawn', { bubbles: true, detail: { width: u.width } }));
  };
}

// By hour: tickets as bars (left scale), the median in minutes as a line
// (right scale), and the week before's tickets as a dashed line.
// series: report-data's hourSeries().
export function hourChartOptions(uPlot, { width, height, palette, el }) {
  return {
    width, height,
    padding: [12, 8, 0, 4],
    legend: { show: true },
    cursor: { drag: { x: false, y: false } },
    scales: { x: { time: false, range: (u, min, max) => [min - 0.5, max + 0.5] }, n: { range: (u, min, max) => [0, Math.max(4, max * 1.1)] }, m: { range: (u, min, max) => [0, Math.max(10, (max ?? 0) * 1.15)] } },
    axes: [
      axis(palette, { values: (u, ticks) => ticks.map((t) => (Number.isInteger(t) ? `${t}:00` : '')), incrs: [1, 2, 3, 4, 6] }),
      axis(palette, { scale: 'n', label: 'tickets', size: 48 }),
      axis(palette, { scale: 'm', side: 1, label: 'median min', size: 52, grid: { show: false } }),
    ],
    series: [
      { label: 'hour', value: (u, v) => (v === null ? '' : `${v}:00`) },
      { label: 'tickets', scale: 'n', fill: palette.bars, stroke: palette.bars, width: 0, paths: uPlot.paths.bars({ size: [0.7, 60] }), points: { show: false } },
      { label: 'median min', scale: 'm', stroke: palette.line, width: 3, spanGaps: false, points: { show: true, size: 7, fill: palette.line } },
      { label: 'week before', scale: 'n', stroke: palette.before, width: 2, dash: [6, 6], points: { show: false } },
    ],
    hooks: { draw: [drawnHook(el)] },
  };
}

// One bar per group (station, channel): the median in minutes, the labels
// under the bars.
export function groupChartOptions(uPlot, { width, height, palette, el, labels }) {
  return {
    width, height,
    padding: [12, 8, 0, 4],
    legend: { show: false },
    cursor: { show: false },
    scales: { x: { time: false, range: (u, min, max) => [min - 0.5, max + 0.5] }, y: { range: (u, min, max) => [0, Math.max(5, max * 1.15)] } },
    axes: [
      axis(palette, { incrs: [1], values: (u, ticks) => ticks.map((t) => labels[t] ?? ''), grid: { show: false }, size: 36 }),
      axis(palette, { label: 'median min', size: 52 }),
    ],
    series: [
      {},
      { label: 'median min', fill: palette.bars, stroke: palette.bars, width: 0, paths: uPlot.paths.bars({ size: [0.6, 90] }), points: { show: false } },
    ],
    hooks: { draw: [drawnHook(el)] },
  };
}

// A chart in `el` that follows its box's width; redraw() builds it anew
// (for paper, with print colours). kind: 'hour' | 'group'.
export function mountChart(uPlot, el, { kind, data, labels = [], height = 240 }) {
  let chart = null;
  const build = (palette, width = Math.max(240, el.clientWidth), tall = height) => {
    chart?.destroy();
    const opts = { width, height: tall, palette, el, labels };
    chart = new uPlot(kind === 'hour' ? hourChartOptions(uPlot, opts) : groupChartOptions(uPlot, opts), data, el);
  };
  build(PALETTES.screen);
  const resize = new ResizeObserver(() => {
    const width = Math.max(240, el.clientWidth);
    if (chart && Math.abs(chart.width - width) > 1) chart.setSize({ width, height: chart.height });
  });
  resize.observe(el);
  return {
    get chart() { return chart; },
    forPrint: (width, tall) => build(PALETTES.print, width, tall),
    forScreen: () => build(PALETTES.screen),
    destroy() { resize.disconnect(); chart?.destroy(); chart = null; },
  };
}
