// Stand-in for the front-end's entry module: shows what the native side
// hands the page at start.
performance.mark('brindlex:first-script');

const ipc = globalThis.__BRINDLEX_IPC__;

function show(id, text) {
  document.getElementById(id).textContent = text;
}

// A rejection is either a plain text from the framework or an error object
// from a native command.
function describe(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.error_summary === 'string') return reason.error_summary;
  return String(reason);
}

async function showIdentity() {
  try {
    const [name, version] = await Promise.all([ipc.invoke('plugin:app|name'), ipc.invoke('plugin:app|version')]);
    show('app-name', name);
    show('app-version', version);
  } catch (reason) {
    show('app-version', 'unavailable: ' + describe(reason));
  }
}

async function showDocumentEpoch() {
  try {
    show('document-epoch', String(await ipc.invoke('plugin:native-platform|desktop_document_epoch')));
  } catch (reason) {
    const missing = reason === 'Command desktop_document_epoch not found';
    show('document-epoch', missing ? 'unavailable' : 'unavailable: ' + describe(reason));
  }
}

function showCloudOrigin() {
  const base = globalThis.__BRINDLEX_CLOUD_BASE__;
  if (typeof base !== 'string') {
    show('cloud-origin', 'unavailable');
  } else {
    show('cloud-origin', base === '' ? '(automatic)' : base);
  }
}

// Without a system frame the page draws the window's title bar and buttons.
function installWindowControls() {
  if (globalThis.__BRINDLEX_WINDOW_CHROME__?.mode !== 'custom-controls') return;
  const bar = document.getElementById('titlebar');
  bar.hidden = false;
  bar.addEventListener('mousedown', (event) => {
    if (event.button === 0 && !event.target.closest('button')) ipc.invoke('plugin:window|start_dragging');
  });
  for (const button of bar.querySelectorAll('button[data-window-command]')) {
    button.addEventListener('click', () => ipc.invoke('plugin:window|' + button.dataset.windowCommand));
  }
}

// The page confirms its start with the build it was made with
// (/assets/build.json, written when the application is built), as the
// front-end does: an application that an update started counts as running
// only once its page confirmed. Outside an installed bundle the answer is
// null.
async function confirmStart() {
  try {
    const record = await (await fetch('/assets/build.json')).json();
    const build = { tag: record.tag, commit: record.commit, build_time: record.build_time };
    await ipc.invoke('desktop_update_ready', { build });
    document.documentElement.dataset.startConfirmed = 'true';
  } catch (reason) {
    document.documentElement.dataset.startConfirmed = 'failed: ' + describe(reason);
  }
}

// While an update is ready to install, the page offers it: a button that
// takes the focus and restarts the application into the new build. The
// status is read every two seconds; outside an installed bundle it stays
// "idle".
function offerReadyUpdate() {
  const button = document.getElementById('update-install');
  button.addEventListener('click', () => {
    button.disabled = true;
    ipc.invoke('desktop_update', { action: 'install' }).catch(() => {
      button.disabled = false;
    });
  });
  const poll = async () => {
    try {
      const status = await ipc.invoke('desktop_update', { action: 'status' });
      const ready = status?.phase === 'ready';
      if (ready && button.hidden) {
        button.hidden = false;
        button.focus();
      } else if (!ready && status?.phase !== 'restarting') {
        button.hidden = true;
      }
    } catch (reason) {
      button.hidden = true;
    }
    setTimeout(poll, 2000);
  };
  poll();
}

installWindowControls();
showCloudOrigin();
offerReadyUpdate();
Promise.all([showIdentity(), showDocumentEpoch()]).finally(() => {
  document.documentElement.dataset.ready = 'true';
});
confirmStart();
