'use strict';

const EVENTS = ['model-status', 'model-update-available', 'generation-token'];

function addLine(list, cls, text) {
  const item = document.createElement('li');
  item.className = cls;
  item.textContent = text;
  list.prepend(item);
}

function formatBytes(n) {
  if (n >= 1 << 30) return `${(n / (1 << 30)).toFixed(1)} ГиБ`;
  return `${Math.round(n / (1 << 20))} МиБ`;
}

function showModelStatus(status) {
  const box = document.getElementById('model-status');
  const text = document.getElementById('model-status-text');
  const progress = document.getElementById('model-progress');
  box.dataset.state = status.state;
  progress.hidden = status.state !== 'downloading';
  switch (status.state) {
    case 'ready':
      text.textContent = 'Модель готова к работе';
      break;
    case 'failed':
      text.textContent = `Не удалось подготовить модель: ${status.error}`;
      break;
    case 'downloading':
      if (status.total > 0) {
        progress.value = status.percent;
        text.textContent = `Скачивание модели: ${formatBytes(status.downloaded)} из ${formatBytes(status.total)} (${status.percent} %)`;
      } else {
        progress.removeAttribute('value');
        text.textContent = `Скачивание модели: ${formatBytes(status.downloaded)}`;
      }
      break;
    default:
      text.textContent = 'Загрузка модели…';
  }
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
  window.vestrion.listen('model-status', ({ payload }) => showModelStatus(payload));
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
  // Events sent before the page was ready are not replayed: ask for the status once.
  window.vestrion.invoke('get_model_status').then(showModelStatus, () => {});
});
