// Customer import: choose or drop an .xlsx or .csv file, upload it with a
// progress bar, then wait for the server's counts.

import * as api from '../api.js';
import { h } from '../dom.js';
import { t } from '../i18n.js';
import { IMPORT_COLUMNS } from './customer-actions.js';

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
  const upload = h('button', { type: 'button', class: 'btn btn-primary', disabled: true }, t('import.upload'));
  const zone = h('div', { class: 'drop-zone' },
    // Touch screens have no file to drag: they only get the button.
    h('p', {},
      h('span', { class: 'drop-text' }, t('import.drop'), ' '),
      h('span', { class: 'touch-text' }, t('import.pick'), ' '),
      h('label', { for: 'import-file', class: 'btn btn-link', tabindex: '0', role: 'button' }, t('import.choose'))),
    input,
    chosen);

  function choose(candidate) {
    result.replaceChildren();
    if (!candidate) return;
    if (!ACCEPTED.test(candidate.name)) {
      file = null;
      upload.disabled = true;
      chosen.textContent = '';
      result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, t('import.badType')));
      return;
    }
    file = candidate;
    upload.disabled = busy;
    chosen.textContent = t('import.selected', { name: file.name, size: formatSize(file.size) });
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
    busy = true;
    upload.disabled = true;
    result.replaceChildren();
    progress.hidden = false;
    progress.value = 0;
    progressText.textContent = t('import.uploading', { pct: 0 });
    section.setAttribute('aria-busy', 'true');
    try {
      const counts = await api.importCustomers(file, {
        onProgress: (fraction) => {
          const pct = Math.round(fraction * 100);
          progress.value = pct;
          progressText.textContent = t('import.uploading', { pct });
        },
        onUploaded: () => {
          // The server reads and saves row by row now; show it is working.
          progress.removeAttribute('value');
          progressText.textContent = t('import.processing');
        },
      });
      if (!alive) return;
      result.replaceChildren(h('p', { class: 'import-done', role: 'status' },
        t('import.result', { n: counts.importedCount, m: counts.duplicateCount })));
    } catch (err) {
      if (!alive) return;
      result.replaceChildren(h('p', { class: 'form-error', role: 'alert' }, err.message));
    } finally {
      if (alive) {
        busy = false;
        upload.disabled = !file;
        progress.hidden = true;
        progressText.textContent = '';
        section.removeAttribute('aria-busy');
      }
    }
  });

  const section = h('section', { class: 'view' },
    h('div', { class: 'view-head' }, h('h1', {}, t('import.title'))),
    zone,
    h('div', { class: 'toolbar' }, upload),
    progress,
    progressText,
    result,
    h('section', { class: 'import-note', 'aria-labelledby': 'import-note-title' },
      h('h2', { id: 'import-note-title' }, t('import.noteTitle')),
      h('p', {}, t('import.noteHeader')),
      h('ol', { class: 'column-list' }, IMPORT_COLUMNS.map((k, i) =>
        h('li', {}, h('span', { class: 'col-letter' }, String.fromCharCode(65 + i)), ' ', t(`customer.${k}`)))),
      h('p', {}, t('import.noteDup')),
      h('p', {}, t('import.noteExport')),
      h('p', {}, h('a', { href: '/static/template.csv', download: 'customer-import-template.csv', class: 'btn' }, t('import.template')))));

  root.append(section);

  return () => {
    alive = false;
    document.removeEventListener('dragover', onDragOver);
    document.removeEventListener('dragleave', onDragLeave);
    document.removeEventListener('drop', onDrop);
  };
}
