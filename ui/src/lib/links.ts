// Where a link goes. The window never navigates away from the program: the product's own pages
// and mail links go through `open_url`, any other web link through `open_external_url`, and
// everything else is not offered to the core at all.

export type LinkRoute = { command: 'open_url' | 'open_external_url'; url: string } | { command: null; url: string };

export function routeLink(url: string, siteHost: string): LinkRoute {
  if (url.startsWith(`https://${siteHost}/`) || url.startsWith(`https://www.${siteHost}/`) || url.startsWith('mailto:')) {
    return { command: 'open_url', url };
  }
  if (/^(?:https?:\/\/|mailto:)/i.test(url)) return { command: 'open_external_url', url };
  return { command: null, url };
}
