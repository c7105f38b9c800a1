import { render } from 'preact';
import { App } from './app/App';
import { getBridge } from './core/bridge';
import { Controller } from './core/controller';
import './styles/fonts.css';
import './styles/base.css';
import './styles/app.css';

const controller = new Controller(getBridge());
const root = document.getElementById('app')!;
root.textContent = '';
render(<App controller={controller} />, root);
controller.start();
