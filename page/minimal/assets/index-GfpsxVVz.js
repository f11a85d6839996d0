// A stand-in page until the real one is built: it proves the window, the
// embedded assets and the bridge by showing the platform's answer and the
// local run updates as they arrive.
const bridge = window.__TARNBECK__;

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

const platform = el('pre', { id: 'platform' }, 'Asking the native side…');
const updates = el('pre', { id: 'run-updates' }, 'No run updates yet.');
document.getElementById('root').append(
  el('main', {},
    el('header', {}, el('img', { src: '/app-icon.svg', alt: '' }), el('h1', { id: 'product' }, 'Tarnbeck')),
    el('h2', {}, 'Platform'), platform,
    el('h2', {}, 'Local run updates'), updates));

if (!bridge) {
  platform.textContent = 'The native bridge is not available.';
  platform.className = 'error';
} else {
  bridge.invoke('platform_capabilities').then(
    (value) => { platform.textContent = JSON.stringify(value, null, 2); },
    (error) => { platform.textContent = String(error); platform.className = 'error'; });
  const seen = [];
  bridge.listen('local-run-update', ({ payload }) => {
    seen.push(payload);
    updates.textContent = seen.slice(-10).map((u) => `${u.type} ${u.run_id ?? u.envelope?.run_id ?? ''}`).join('\n');
  });
}
