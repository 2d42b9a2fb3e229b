// Drives the bridge the way the frontend does, and reports each step to the test through the
// application command "report".
const bridge = window.__KESTRO_BRIDGE__;
const status = document.getElementById('status');
const line = (text) => {
  const item = document.createElement('li');
  item.textContent = text;
  document.getElementById('log').appendChild(item);
};
const report = (step, data) => bridge.invoke('report', { step, ...data });

(async () => {
  status.textContent = 'bridge: ' + typeof bridge;
  const handlers = window.webkit && window.webkit.messageHandlers;
  await report('ready', {
    os: bridge.os,
    origin: location.origin,
    nativeHandlerVisible: !!(handlers && handlers.kestroIpc),
  });
  const answer = await bridge.invoke('echo', { value: 42, text: 'ünï "quoted" \u2028' });
  line('echo answered ' + JSON.stringify(answer));
  await report('echo', { answer });
  const later = await bridge.invoke('echo_later', { value: 'from a worker thread' });
  await report('later', { answer: later });
  const platform = await bridge.plugin('os', 'platform');
  let hostname = null;
  try {
    await bridge.plugin('os', 'hostname');
  } catch (error) {
    hostname = error;
  }
  await report('plugins', { platform, hostname });
  try {
    await bridge.invoke('no_such_command', {});
    await report('rejected', { error: null });
  } catch (error) {
    line('rejected: ' + error);
    await report('rejected', { error });
  }
  let eventCount = 0;
  const stop = await bridge.listen('test-event', (event) => {
    eventCount += 1;
    line('event ' + event.event + ' ' + JSON.stringify(event.payload));
    report('event', { payload: event.payload });
  });
  window.stopTestEvents = stop;
  await bridge.listen('probe', () => report('probe', { events: eventCount }));
  await report('listening', {});
  status.textContent = 'ready';
})();
