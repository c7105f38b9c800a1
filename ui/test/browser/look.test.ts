// The look: the theme's colours and rounding, the page's gradients, fonts from the program itself,
// the avatar's animations, and motion switched off when the system asks for less.
import { describe, expect, it } from 'vitest';
import { js, usePage, waitFor } from './support';

describe('look', () => {
  const page = usePage();

  it('uses the light theme, its gradients and its own fonts', async () => {
    const { driver } = page;
    await page.open();
    const look = await js<Record<string, string>>(driver, `
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      const v = (n) => root.getPropertyValue(n).trim();
      return {
        background: v('--background'), foreground: v('--foreground'), primary: v('--primary'), card: v('--card'),
        secondary: v('--secondary'), muted: v('--muted'), accent: v('--accent'), destructive: v('--destructive'),
        border: v('--border'), input: v('--input'), ring: v('--ring'), radius: v('--radius'),
        bodyBackground: body.backgroundColor, image: body.backgroundImage, attachment: body.backgroundAttachment,
        bodyFont: body.fontFamily,
        sidebar: getComputedStyle(document.querySelector('.sidebar-shell')).backgroundColor,
      };`);
    expect(look).toMatchObject({
      background: '#f9f4eb', foreground: '#271f18', primary: '#0e7373', card: '#fffdfa', secondary: '#b27c43',
      muted: '#efebe2', accent: '#d4eeec', destructive: '#d73431', border: '#ded8cf', input: '#dad3c9', ring: '#0e7373',
      bodyBackground: 'rgb(249, 244, 235)', sidebar: 'rgb(245, 239, 230)',
    });
    expect(look.radius).toMatch(/^0?\.9rem$/);
    expect(look.image.match(/radial-gradient/g)).toHaveLength(2);
    expect(look.attachment).toMatch(/^fixed/);
    expect(look.bodyFont).toMatch(/^Geist/);
    await waitFor(driver, "return document.fonts.status === 'loaded'", 'fonts');
    const fonts = await js<Record<string, boolean>>(driver, `
      const loaded = (family, text) => [...document.fonts].some((f) => f.family.replace(/"/g, '') === family && f.status === 'loaded');
      return { geist: loaded('Geist'), spectral: loaded('Spectral'),
               cyrillic: document.fonts.check('16px Geist', 'Привет'), resourcesLocal: performance.getEntriesByType('resource').every((e) => e.name.startsWith(location.origin)) };`);
    expect(fonts).toEqual({ geist: true, spectral: true, cyrillic: true, resourcesLocal: true });
  });

  it('lets the avatar breathe and the halo pulse while speaking', async () => {
    const { driver } = page;
    await page.open();
    const anim = await js<Record<string, string>>(driver, `
      const avatar = document.querySelector('.assistant-avatar');
      avatar.classList.add('is-speaking');
      const img = getComputedStyle(avatar.querySelector('img'));
      const halo = getComputedStyle(avatar, '::before');
      return { breathe: img.animationName, breatheTime: img.animationDuration, halo: halo.animationName, haloTime: halo.animationDuration };`);
    expect(anim).toEqual({ breathe: 'avatar-breathe', breatheTime: '5s', halo: 'avatar-halo', haloTime: '1.9s' });
  });
});

describe('reduced motion', () => {
  const page = usePage({ reducedMotion: true });

  it('switches animations off and leaves the halo fully visible', async () => {
    const { driver } = page;
    await page.open();
    const anim = await js<Record<string, string>>(driver, `
      const avatar = document.querySelector('.assistant-avatar');
      avatar.classList.add('is-speaking');
      const halo = getComputedStyle(avatar, '::before');
      const card = document.querySelector('.assistant-card.lift');
      return { breathe: getComputedStyle(avatar.querySelector('img')).animationName, halo: halo.animationName,
               haloOpacity: halo.opacity, lift: getComputedStyle(card).transitionDuration };`);
    expect(anim.breathe).toBe('none');
    expect(anim.halo).toBe('none');
    expect(anim.haloOpacity).toBe('1');
    expect(anim.lift.split(',').every((d: string) => parseFloat(d) < 0.01)).toBe(true);
  });
});
