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
