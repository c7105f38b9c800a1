import { render } from 'preact';
import { App } from './app/App';
import { loadMarkdown } from './app/markdownLoader';
import { getBridge } from './core/bridge';
import { Controller } from './core/controller';
import './styles/fonts.css';
import './styles/base.css';
import './styles/app.css';

// While the window is hidden or another window has the focus, the avatars stop breathing: each
// change of theirs costs the window a composite, for nobody to see.
const rest = () => document.documentElement.classList.toggle('is-resting', document.hidden || !document.hasFocus());
window.addEventListener('focus', rest);
window.addEventListener('blur', rest);
document.addEventListener('visibilitychange', rest);
rest();

const controller = new Controller(getBridge());
const root = document.getElementById('app')!;
root.textContent = '';
render(<App controller={controller} />, root);
controller.start();
// The renderer of answers comes once the first screen is up: at the person's first key or click,
// or after a second, so that neither the first screen nor the first answer waits for it.
const fetchRenderer = () => void loadMarkdown();
window.addEventListener('keydown', fetchRenderer, { once: true });
window.addEventListener('pointerdown', fetchRenderer, { once: true });
setTimeout(fetchRenderer, 1000);
