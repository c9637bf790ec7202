// File transfers timed inside a live session window, shared by the file benchmarks: a file
// input of the benchmark's own (the window's own input would start an upload by itself), an
// upload of the file chosen there and a download of a remote file, each timed in the page
// from the call to the window's `done`.

// Adds the benchmark's file input to the window and chooses `file` in it.
export async function chooseFile(win, file) {
  await win.evaluate(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.id = 'bench-file';
    input.hidden = true;
    document.body.append(input);
  });
  await win.setFiles('#bench-file', [file]);
}

// Milliseconds to send the chosen file.
export function timeUpload(win) {
  return win.evaluate(async () => {
    const file = document.getElementById('bench-file').files[0];
    const t0 = performance.now();
    await veskSendFile(file);
    const last = window.__events.filter((e) => e.type === 'file').at(-1);
    if (last.state !== 'done') throw new Error('upload ' + JSON.stringify(last));
    return performance.now() - t0;
  });
}

// Opens the window's file browser at the folder of `folder` (the entries' names to click,
// from the top level) and waits until it lists `name`.
export async function browseTo(win, folder, name) {
  await win.evaluate(() => document.getElementById('files-btn').click());
  for (const step of [...folder, null]) {
    const want = step === null ? name : step;
    await win.waitFor((n) => [...document.querySelectorAll('#f-list .fname')].some((e) => e.textContent === n), 15000, want);
    if (step !== null) {
      await win.evaluate(
        (n) => [...document.querySelectorAll('#f-list .fitem')].find((b) => b.querySelector('.fname').textContent === n).click(),
        step,
      );
    }
  }
}

// Milliseconds from the technician's click on the file browser's entry `name` until the
// window reports the download done (the browser has then been handed every byte), as a
// technician starts a download: the click is a trusted one, so the browser takes every
// download of the session as the technician's own.
export async function timeClickedDownload(win, name) {
  const at = await win.evaluate((n) => {
    const b = [...document.querySelectorAll('#f-list .fitem')].find((e) => e.querySelector('.fname').textContent === n);
    const r = b.getBoundingClientRect();
    window.__benchMark = window.__events.length;
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, name);
  const t0 = performance.now();
  await win.clickAt(at.x, at.y);
  const last = await win.waitFor(
    () => {
      const e = window.__events.slice(window.__benchMark).filter((m) => m.type === 'download').at(-1);
      return e && ['done', 'failed', 'incomplete'].includes(e.state) ? e : null;
    },
    600000,
  );
  const ms = performance.now() - t0;
  if (last.state !== 'done') throw new Error('download ' + JSON.stringify(last));
  return ms;
}

// Milliseconds to receive `remotePath` until the window reports it done.
export function timeDownload(win, remotePath) {
  return win.evaluate(async (remote) => {
    const mark = window.__events.length;
    const t0 = performance.now();
    if (!veskDownload(remote)) throw new Error('download refused');
    for (;;) {
      const last = window.__events.slice(mark).filter((e) => e.type === 'download').at(-1);
      if (last && (last.state === 'done' || last.state === 'failed' || last.state === 'incomplete')) {
        if (last.state !== 'done') throw new Error('download ' + JSON.stringify(last));
        return performance.now() - t0;
      }
      await new Promise((r) => setTimeout(r, 2));
    }
  }, remotePath);
}
