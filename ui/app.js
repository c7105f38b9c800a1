'use strict';

const EVENTS = ['model-status', 'model-update-available', 'generation-token'];

function addLine(list, cls, text) {
  const item = document.createElement('li');
  item.className = cls;
  item.textContent = text;
  list.prepend(item);
}

async function call(cmd, args) {
  const answers = document.getElementById('answers');
  try {
    const value = await window.vestrion.invoke(cmd, args);
    addLine(answers, 'ok', `${cmd} → ${JSON.stringify(value)}`);
    return value;
  } catch (error) {
    addLine(answers, 'err', `${cmd} → ошибка: ${error}`);
    return undefined;
  }
}

window.addEventListener('DOMContentLoaded', async () => {
  const events = document.getElementById('events');
  for (const name of EVENTS) {
    window.vestrion.listen(name, ({ event, payload }) => {
      document.getElementById('no-events')?.remove();
      addLine(events, 'event', `${event}: ${JSON.stringify(payload)}`);
    });
  }
  for (const button of document.querySelectorAll('button[data-cmd]')) {
    button.addEventListener('click', () => call(button.dataset.cmd, {}));
  }
  // One round trip at start shows that the bridge works; the second call starts only after the
  // first answer has arrived in the page.
  await call('load_settings', {});
  await call('ping', {});
});
