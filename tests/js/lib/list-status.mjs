// What the computers list shows of the line to the cloud: the server dot, the since-when line,
// the rows greyed as stale and how many there are; with `toast`, whether a toast is up too.
export const listStatus = (page, { toast = false } = {}) =>
  page.evaluate((withToast) => {
    const $ = (id) => document.getElementById(id);
    const shown = {
      down: $('server-line').classList.contains('down'),
      line: $('net-status').hidden ? null : $('net-status').textContent,
      stale: $('list').classList.contains('stale'),
      rows: document.querySelectorAll('#list .row-m').length,
    };
    if (withToast) shown.toast = $('toast').classList.contains('show');
    return shown;
  }, toast);
