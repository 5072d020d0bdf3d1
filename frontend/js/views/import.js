// Customer import: choose or drop an .xlsx or .csv file; the server reads
// it as the import would and says what would happen (new, duplicate or
// ignored, row by row, or where and why the file cannot be read), saving
// nothing; then "upload and import" imports it, with a progress bar, and
// the counts link to the imported customers. What makes a row a duplicate
// (the same description, name, phone or e-mail) is chosen before importing,
// and rows that are duplicates only because their description is empty are
// pointed out. CSV rows with fewer columns than the header are set aside and
// listed rather than refusing the whole file. Files from other tools are
// read through a mapping: the server proposes a field for each column from
// its title, the page shows the columns with a field chooser each and the
// first rows beneath, and warns of an unmapped column that holds data. A row
// matching a stored customer may update it instead of being skipped; every
// import is listed below with its undo. A CSV file's encoding is told by the
// server and named; the user may choose another when the text looks garbled.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { serverMessage } from '../server-text.js';
import { dataTable, clampedText } from '../ui.js';
import { IMPORT_COLUMNS } from './customer-actions.js';
import { FIELDS } from '../fields.js';

// The columns of the preview table besides the row and its outcome.
const PREVIEW_FIELDS = ['customerName', 'description', 'type', 'module', 'statusProgress'];

const text = (value) => (typeof value === 'string' ? value : '');

// What makes a row a duplicate, as the import offers it; the first is the
// server's own rule.
const MATCH_RULES = ['description', 'name', 'phone', 'email'];

// The encodings the server reads a CSV file in (its kCsvEncodings), by the names it takes.
const ENCODINGS = ['utf-8', 'gb18030', 'big5', 'shift_jis', 'latin1', 'utf-16'];

// Where and why the server would refuse the file, in the page's language.
function problemText(problem) {
  const p = problem && typeof problem === 'object' ? problem : {};
  const reason = text(p.reason);
  switch (p.code) {
    case 'fieldCount': return t('import.problemFieldCount', p);
    case 'unclosedQuote': return t('import.problemUnclosedQuote', p);
    case 'textAfterQuote': return t('import.problemTextAfterQuote', p);
    case 'quoteInField': return t('import.problemQuoteInField', p);
    case 'tooManyFields': return t('import.problemTooManyFields', p);
    case 'workbook': return t('import.problemWorkbook', { reason });
    case 'noSheets': return t('import.problemNoSheets');
    case 'encoding': return t('import.problemEncoding');
    case 'sheet': return p.row > 0 ? t('import.problemSheetRow', { row: p.row, reason }) : t('import.problemSheet', { reason });
    default: return reason ? t('import.problemOther', { reason }) : '';
  }
}

function fateBadge(row, match, columns) {
  if (row.fate === 'new') return h('span', { class: 'badge fate-new' }, t('import.fateNew'));
  if (row.fate === 'update') {
    const fields = (Array.isArray(row.changedFields) ? row.changedFields : []).map((k) => t(`customer.${k}`));
    return h('span', { class: 'badge fate-update' }, t('import.fateUpdate', { fields: fields.join(t('import.listJoin')) }));
  }
  if (row.fate === 'same') return h('span', { class: 'badge fate-same' }, t('import.fateSame'));
  if (row.fate === 'skipped') {
    return h('span', { class: 'badge fate-skipped' }, row.shortRow
      ? t('import.fateShort', { fields: row.fields ?? 0, expected: columns })
      : row.reason === 'fillsNothing' ? t('import.fateFillsNothing') : t('import.fateSkipped'));
  }
  if (row.emptyDescription) {
    return h('span', { class: 'badge fate-duplicate fate-empty-description' },
      row.duplicateOfRow > 0 ? t('import.fateEmptyDescriptionOf', { row: row.duplicateOfRow }) : t('import.fateEmptyDescription'));
  }
  return h('span', { class: 'badge fate-duplicate' },
    row.duplicateOfRow > 0 ? t('import.fateDuplicateOf', { row: row.duplicateOfRow })
      : match === 'description' ? t('import.fateDuplicate') : t(`import.fateDuplicateBy.${match}`));
}

// The preview of a file the import reads: the counts, the header it skips
// and the first rows with what would become of each, under the match rule
// it was read with.
function previewPanel(reply, match) {
  const rows = Array.isArray(reply.rows) ? reply.rows : [];
  const header = Array.isArray(reply.header) ? reply.header.map(text) : [];
  const emptyDescriptions = Number(reply.emptyDescriptionCount) || 0;
  const columns = [
    { key: 'row', label: t('import.colRow'), text: (r) => String(r.row ?? ''), className: 'cell-nowrap' },
    { key: 'fate', label: t('import.colFate'), cell: (r) => fateBadge(r, match, header.length) },
    ...PREVIEW_FIELDS.map((key) => ({
      key,
      label: t(`customer.${key}`),
      cell: (r) => {
        const value = text(r.customer?.[key]);
        return key === 'description' && value ? clampedText(value, t(`customer.${key}`)) : value;
      },
      className: key === 'description' ? 'cell-long' : null,
    })),
  ];
  return h('section', { class: 'import-preview', 'aria-labelledby': 'import-preview-title' },
    h('h2', { id: 'import-preview-title' }, t('import.previewTitle')),
    h('p', { class: 'import-summary' }, t('import.previewSummary', {
      rows: reply.rowCount ?? 0, n: reply.importedCount ?? 0, m: reply.duplicateCount ?? 0, k: reply.skippedCount ?? 0,
    })),
    reply.updateCount !== undefined && (reply.updateCount > 0 || reply.sameCount > 0)
      ? h('p', { class: 'import-update-summary' }, t('import.previewUpdates', { u: reply.updateCount, s: reply.sameCount ?? 0 }))
      : null,
    emptyDescriptions > 0
      ? h('p', { class: 'import-empty-note', role: 'status' }, t('import.emptyDescriptionNote', { n: emptyDescriptions }))
      : null,
    header.length > 0 ? h('p', { class: 'muted import-header' }, t('import.previewHeader', { cells: header.join(' | ') })) : null,
    rows.length > 0 && rows.length < (reply.rowCount ?? 0)
      ? h('p', { class: 'muted' }, t('import.previewShown', { shown: rows.length })) : null,
    rows.length > 0 ? dataTable({ columns, rows }) : null,
    h('p', {}, t('import.previewConfirm')));
}

// The fields a column can fill: nothing, the identifier of our own export,
// or a field the import reads.
const TARGETS = ['ignore', 'id', ...FIELDS.customer.filter((f) => f.imported).map((f) => f.key)];

const targetLabel = (key) => (key === 'ignore' ? t('import.mapIgnore') : key === 'id' ? t('import.mapId') : t(`customer.${key}`));

// The file's columns, each with its field chooser, and the first rows
// beneath; a column left unmapped that holds data is pointed out.
function mappingPanel(reply, mapping, hasHeader, onChange) {
  const header = Array.isArray(reply.header) ? reply.header.map(text) : [];
  const filled = Array.isArray(reply.filledCells) ? reply.filledCells : [];
  const sample = Array.isArray(reply.sampleRows) ? reply.sampleRows : [];
  const count = Math.max(mapping.length, header.length, filled.length);
  const title = (c) => (hasHeader && header[c] ? header[c] : t('import.mapColumn', { n: c + 1 }));
  const unmapped = [];
  for (let c = 0; c < count; c += 1) {
    if ((mapping[c] ?? 'ignore') === 'ignore' && (filled[c] ?? 0) > 0) unmapped.push(title(c));
  }
  const chooser = (c) => {
    const select = h('select', { class: 'import-map-select', 'aria-label': t('import.mapFor', { column: title(c) }) },
      TARGETS.map((key) => h('option', { value: key }, targetLabel(key))));
    select.value = mapping[c] ?? 'ignore';
    select.addEventListener('change', () => onChange(c, select.value));
    return select;
  };
  const columns = [...Array(count).keys()];
  return h('section', { class: 'import-mapping', 'aria-labelledby': 'import-mapping-title' },
    h('h2', { id: 'import-mapping-title' }, t('import.mapTitle')),
    h('p', { class: 'muted' }, t('import.mapHint')),
    unmapped.length > 0
      ? h('p', { class: 'import-unmapped', role: 'status' }, t('import.mapUnmapped', { columns: unmapped.join(t('import.listJoin')) }))
      : null,
    h('div', { class: 'table-scroll' },
      h('table', { class: 'import-mapping-table' },
        h('thead', {},
          h('tr', {}, columns.map((c) => h('th', { scope: 'col', class: (mapping[c] ?? 'ignore') === 'ignore' && (filled[c] ?? 0) > 0 ? 'unmapped' : null }, title(c)))),
          h('tr', {}, columns.map((c) => h('td', {}, chooser(c))))),
        h('tbody', {}, sample.map((cells) => h('tr', {}, columns.map((c) => h('td', {}, text(cells[c])))))))));
}

// When an import was made, in the page's language.
const when = (at) => {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? text(at) : d.toLocaleString();
};

// The imports made so far, newest first, each with its undo.
function historyPanel(imports, onUndo) {
  return h('section', { class: 'import-history', 'aria-labelledby': 'import-history-title' },
    h('h2', { id: 'import-history-title' }, t('import.historyTitle')),
    imports.length === 0 ? h('p', { class: 'muted' }, t('import.historyEmpty')) : h('div', { class: 'table-scroll' },
      h('table', { class: 'import-history-table' },
        h('thead', {}, h('tr', {},
          ['historyWhen', 'historyUser', 'historyFile', 'historyCounts', 'historyUndo'].map((k) => h('th', { scope: 'col' }, t(`import.${k}`))))),
        h('tbody', {}, imports.map((imp) => h('tr', { 'data-import': text(imp.id) },
          h('td', {}, when(imp.at)),
          h('td', {}, text(imp.user)),
          h('td', {}, text(imp.file)),
          h('td', {}, t('import.historyCountsText', {
            n: imp.imported ?? 0, u: imp.updated ?? 0, s: imp.unchanged ?? 0, m: imp.duplicates ?? 0,
          })),
          h('td', {}, imp.undone
            ? t('import.historyUndone', { user: text(imp.undone.user) })
            : h('button', { type: 'button', class: 'btn btn-small', onclick: () => onUndo(imp) }, t('import.undo')))))))));
}

const ACCEPTED = /\.(xlsx|csv)$/i;

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function mount(root) {
  let alive = true;
  let file = null;
  let busy = false;

  const input = h('input', { type: 'file', id: 'import-file', class: 'visually-hidden', tabindex: '-1', accept: '.xlsx,.csv' });
  const chosen = h('p', { class: 'import-chosen', 'aria-live': 'polite' });
  const progress = h('progress', { class: 'import-progress', max: '100', value: '0', hidden: true, 'aria-label': t('import.upload') });
  const progressText = h('p', { class: 'import-status', 'aria-live': 'polite' });
  const result = h('div', { class: 'import-result' });
  const preview = h('div', { class: 'import-preview-slot' });
  const next = h('div', { class: 'import-next' });
  let previewSeq = 0;
  const upload = h('button', { type: 'button', class: 'btn btn-primary', disabled: true }, t('import.upload'));
  // The duplicate rule, chosen before importing; a change previews again.
  let match = 'description';
  const matchChoice = h('select', { id: 'import-match', class: 'import-match-select' },
    MATCH_RULES.map((rule) => h('option', { value: rule }, t(`import.match.${rule}`))));
  matchChoice.addEventListener('change', () => {
    match = matchChoice.value;
    if (file) {
      result.replaceChildren();
      runPreview();
    }
  });
  // The mapped import: the columns' fields (null until the server proposed
  // them for the chosen file), whether the first row is a header, and what a
  // row matching a stored customer does.
  let mapping = null;
  let hasHeader = true;
  let mode = 'skip';
  const mappingSlot = h('div', { class: 'import-mapping-slot' });
  // The CSV file's encoding: '' lets the server tell it; the chooser shows
  // once asked for, or when the server could not tell.
  let encoding = '';
  const encodingSlot = h('div', { class: 'import-encoding-slot' });
  function encodingChooser() {
    const select = h('select', { id: 'import-encoding', class: 'import-encoding-select' },
      h('option', { value: '' }, t('import.encodingAuto')),
      ENCODINGS.map((name) => h('option', { value: name }, t(`import.encodingNames.${name}`))));
    select.value = encoding;
    select.addEventListener('change', () => {
      encoding = select.value;
      // Other text may be other titles: the server proposes the columns again.
      mapping = null;
      result.replaceChildren();
      runPreview();
    });
    return h('span', { class: 'import-encoding-choice' },
      h('label', { for: 'import-encoding' }, t('import.encodingLabel')), ' ', select);
  }
  function showEncoding(reply) {
    const refused = reply.problem?.code === 'encoding';
    if (typeof reply.encoding !== 'string' && !refused) {
      encodingSlot.replaceChildren();
      return;
    }
    const chooser = encodingChooser();
    const named = typeof reply.encoding === 'string'
      ? t('import.encodingRead', { encoding: t(`import.encodingNames.${reply.encoding}`) }) : '';
    if (refused || encoding) {
      encodingSlot.replaceChildren(h('p', { class: 'import-encoding' }, named, named ? ' ' : '', chooser));
      return;
    }
    const other = h('button', { type: 'button', class: 'btn btn-link import-encoding-other' }, t('import.encodingOther'));
    other.addEventListener('click', () => {
      other.replaceWith(chooser);
      chooser.querySelector('select').focus();
    });
    encodingSlot.replaceChildren(h('p', { class: 'import-encoding' }, named, ' ', other));
  }
  const historySlot = h('div', { class: 'import-history-slot' });
  const historyStatus = h('p', { class: 'import-undo-status', role: 'status' });
  // Matching by identifier is offered while a column is mapped to it.
  function syncMatchOptions() {
    const hasId = Array.isArray(mapping) && mapping.includes('id');
    const option = matchChoice.querySelector('option[value="id"]');
    if (hasId && !option) matchChoice.append(h('option', { value: 'id' }, t('import.match.id')));
    if (!hasId && option) {
      option.remove();
      if (match === 'id') {
        match = 'description';
        matchChoice.value = match;
      }
    }
  }
  const modeChoice = h('select', { id: 'import-mode', class: 'import-mode-select' },
    ['skip', 'update'].map((m) => h('option', { value: m }, t(`import.mode.${m}`))));
  modeChoice.addEventListener('change', () => {
    mode = modeChoice.value;
    if (file) {
      result.replaceChildren();
      runPreview();
    }
  });
  const headerChoice = h('input', { type: 'checkbox', id: 'import-has-header', checked: true });
  headerChoice.addEventListener('change', () => {
    hasHeader = headerChoice.checked;
    mapping = null;
    if (file) {
      result.replaceChildren();
      runPreview();
    }
  });
  const onMap = (column, key) => {
    // A field is filled from one column: the one chosen last.
    mapping = mapping.map((k, c) => (c !== column && k === key && key !== 'ignore' ? 'ignore' : k));
    while (mapping.length <= column) mapping.push('ignore');
    mapping[column] = key;
    syncMatchOptions();
    result.replaceChildren();
    runPreview();
  };
  const matchRow = h('div', { class: 'import-match' },
    h('label', { for: 'import-match' }, t('import.matchLabel')), ' ', matchChoice,
    ' ', h('label', { for: 'import-mode' }, t('import.modeLabel')), ' ', modeChoice,
    ' ', h('label', { class: 'import-has-header' }, headerChoice, ' ', t('import.hasHeader')));
  const zone = h('div', { class: 'drop-zone' },
    // Touch screens have no file to drag: they only get the button.
    h('p', {},
      h('span', { class: 'drop-text' }, t('import.drop'), ' '),
      h('span', { class: 'touch-text' }, t('import.pick'), ' '),
      h('label', { for: 'import-file', class: 'btn btn-link', tabindex: '0', role: 'button' }, t('import.choose'))),
    input,
    chosen);

  // The progress bar and the busy state, for the preview and the import alike.
  function startBusy() {
    busy = true;
    upload.disabled = true;
    progress.hidden = false;
    progress.value = 0;
    progressText.textContent = t('import.uploading', { pct: 0 });
    section.setAttribute('aria-busy', 'true');
  }
  function endBusy(canImport) {
    busy = false;
    upload.disabled = !(file && canImport);
    progress.hidden = true;
    progressText.textContent = '';
    section.removeAttribute('aria-busy');
  }
  const uploadProgress = (working) => ({
    onProgress: (fraction) => {
      const pct = Math.round(fraction * 100);
      progress.value = pct;
      progressText.textContent = t('import.uploading', { pct });
    },
    onUploaded: () => {
      progress.removeAttribute('value');
      progressText.textContent = working;
    },
  });

  // Asks the server what the import would do with the chosen file. The
  // import stays possible unless the server says it would refuse the file.
  async function runPreview() {
    const seq = ++previewSeq;
    const previewed = file;
    startBusy();
    let canImport = true;
    try {
      const asked = match;
      const options = {
        ...uploadProgress(t('import.previewing')), match: asked, shortRows: 'skip', mode, hasHeader, encoding,
      };
      let reply;
      if (mapping) {
        reply = await api.previewImport(previewed, { ...options, mapping });
      } else {
        // First the server's proposal for the file's columns, then the preview through it.
        reply = await api.previewImport(previewed, { ...options, match: asked === 'id' ? 'description' : asked });
        if (!alive || seq !== previewSeq) return;
        if (typeof reply.error !== 'string' && Array.isArray(reply.proposedMapping)) {
          mapping = reply.proposedMapping.map(text);
          syncMatchOptions();
          reply = await api.previewImport(previewed, { ...options, match, mapping });
        }
      }
      if (!alive || seq !== previewSeq) return;
      showEncoding(reply);
      mappingSlot.replaceChildren(typeof reply.error === 'string' || !mapping ? '' : mappingPanel(reply, mapping, hasHeader, onMap));
      if (typeof reply.error === 'string') {
        canImport = false;
        const why = problemText(reply.problem);
        result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, serverMessage(reply.errorCode, reply.error)));
        preview.replaceChildren(why ? h('p', { class: 'import-problem' }, why) : '');
      } else {
        preview.replaceChildren(previewPanel(reply, asked));
      }
    } catch (err) {
      if (!alive || seq !== previewSeq) return;
      result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, err.message));
    } finally {
      if (alive && seq === previewSeq) endBusy(canImport);
    }
  }

  function choose(candidate) {
    result.replaceChildren();
    preview.replaceChildren();
    next.replaceChildren();
    if (!candidate) return;
    if (!ACCEPTED.test(candidate.name)) {
      file = null;
      previewSeq += 1;
      if (busy) endBusy(false);
      upload.disabled = true;
      chosen.textContent = '';
      result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, t('import.badType')));
      return;
    }
    file = candidate;
    mapping = null;
    encoding = '';
    mappingSlot.replaceChildren();
    encodingSlot.replaceChildren();
    chosen.textContent = t('import.selected', { name: file.name, size: formatSize(file.size) });
    runPreview();
  }

  input.addEventListener('change', () => choose(input.files[0]));
  // The label works as the file button; Enter and Space open the picker too.
  zone.querySelector('label').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      input.click();
    }
  });

  // A file may be dropped anywhere on the page while this view is open.
  const onDragOver = (e) => {
    if (!e.dataTransfer || ![...e.dataTransfer.types].includes('Files')) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    zone.classList.add('drop-active');
  };
  const onDragLeave = (e) => {
    if (e.relatedTarget === null) zone.classList.remove('drop-active');
  };
  const onDrop = (e) => {
    if (!e.dataTransfer || e.dataTransfer.files.length === 0) return;
    e.preventDefault();
    zone.classList.remove('drop-active');
    choose(e.dataTransfer.files[0]);
  };
  document.addEventListener('dragover', onDragOver);
  document.addEventListener('dragleave', onDragLeave);
  document.addEventListener('drop', onDrop);

  upload.addEventListener('click', async () => {
    if (!file) {
      result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, t('import.none')));
      return;
    }
    previewSeq += 1;
    startBusy();
    result.replaceChildren();
    next.replaceChildren();
    try {
      // The server reads and saves now; the bar shows it is working.
      const counts = await api.importCustomers(file, {
        ...uploadProgress(t('import.processing')), match, shortRows: 'skip', mode, hasHeader, mapping: mapping ?? undefined,
        encoding,
      });
      if (!alive) return;
      // The preview described the file before it was imported; the counts say what happened.
      preview.replaceChildren();
      mappingSlot.replaceChildren();
      encodingSlot.replaceChildren();
      loadHistory();
      const lines = counts.shortRows.map((r) => r.line).filter((n) => n > 0);
      result.replaceChildren(
        h('p', { class: 'import-done', role: 'status' }, t('import.result', { n: counts.importedCount, m: counts.duplicateCount })),
        ...(mode === 'update'
          ? [h('p', { class: 'import-updated' }, t('import.resultUpdated', { u: counts.updatedCount, s: counts.unchangedCount }))]
          : []),
        ...(counts.shortRowCount > 0
          ? [h('p', { class: 'import-short' }, t(lines.length < counts.shortRowCount ? 'import.resultShortMore' : 'import.resultShort',
            { k: counts.shortRowCount, lines: lines.join(', ') }))]
          : []));
      // Newest first, the customers just imported lead the list.
      if (counts.importedCount > 0) {
        next.replaceChildren(h('p', {}, h('a', { href: '/customers?sort=createdAt&order=desc', class: 'btn' }, t('import.showImported'))));
      }
    } catch (err) {
      if (!alive) return;
      result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, err.message));
    } finally {
      if (alive) endBusy(true);
    }
  });

  const section = h('section', { class: 'view' },
    h('div', { class: 'view-head' }, h('h1', {}, t('import.title'))),
    zone,
    matchRow,
    h('div', { class: 'toolbar' }, upload),
    progress,
    progressText,
    result,
    encodingSlot,
    mappingSlot,
    preview,
    next,
    historyStatus,
    historySlot,
    h('section', { class: 'import-note', 'aria-labelledby': 'import-note-title' },
      h('h2', { id: 'import-note-title' }, t('import.noteTitle')),
      h('p', {}, t('import.noteHeader')),
      h('ol', { class: 'column-list' }, IMPORT_COLUMNS.map((k, i) =>
        h('li', {}, h('span', { class: 'col-letter' }, String.fromCharCode(65 + i)), ' ', t(`customer.${k}`)))),
      h('p', {}, t('import.noteDup')),
      h('p', {}, t('import.noteShort')),
      h('p', {}, t('import.noteExport')),
      h('p', { class: 'template-links' },
        h('a', { href: '/static/template.xlsx', download: 'customer-import-template.xlsx', class: 'btn' }, t('import.templateXlsx')),
        ' ',
        h('a', { href: '/static/template.csv', download: 'customer-import-template.csv', class: 'btn' }, t('import.template')))));

  root.append(section);

  // The record of imports, with the undo of each.
  async function loadHistory() {
    try {
      const imports = await api.imports.list();
      if (alive) historySlot.replaceChildren(historyPanel(imports, undoImport));
    } catch (err) {
      if (alive) historySlot.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, err.message));
    }
  }
  async function undoImport(imp) {
    historyStatus.textContent = '';
    try {
      const reply = await api.imports.undo(imp.id);
      if (!alive) return;
      const skipped = Array.isArray(reply.skipped) ? reply.skipped.length : 0;
      historyStatus.textContent = t('import.undone', { removed: reply.removed ?? 0, restored: reply.restored ?? 0, skipped });
    } catch (err) {
      if (alive) historyStatus.textContent = err.message;
    }
    loadHistory();
  }
  loadHistory();

  return () => {
    alive = false;
    document.removeEventListener('dragover', onDragOver);
    document.removeEventListener('dragleave', onDragLeave);
    document.removeEventListener('drop', onDrop);
  };
}
