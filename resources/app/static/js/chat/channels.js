// The channel list: grouped by kind, with unread badges, presence dots of
// direct conversations, and the practice number of practice channels.
import { el } from './util.js';

const GROUPS = [
  ['public', 'Generale'],
  ['pratica', 'Pratiche'],
  ['group', 'Gruppi'],
  ['dm', 'Messaggi diretti'],
];

export function isArchived(ch) {
  return (ch.name || '').startsWith('[ARCHIVIATO]');
}

// The name a person reads: the other participant of a direct conversation.
export function channelLabel(ch, peer) {
  if (ch.type === 'dm') return peer ? peer.name || peer.email || 'Conversazione' : (ch.name || '').replace(/^DM: /, '');
  if (ch.type === 'pratica' && !ch.name && ch.pratica_numero) return `Pratica #${ch.pratica_numero}`;
  return ch.name || 'Senza nome';
}

function icon(ch) {
  return { public: '#', pratica: '⚖', group: '#', dm: '@' }[ch.type] || '#';
}

function item(ch, ctx) {
  const peer = ctx.dmPeers.get(ch.id);
  const label = channelLabel(ch, peer);
  const unread = ch.is_admin_view ? 0 : ch.unread_count || 0;
  const active = ch.id === ctx.currentId;
  const parts = [];
  if (ch.type === 'dm') {
    const on = peer && ctx.online.has(peer.id);
    parts.push(el('span', { class: `chat-dot${on ? ' is-online' : ''}`, title: on ? 'In linea' : 'Non in linea',
                            'aria-label': on ? 'in linea' : 'non in linea' }));
  } else {
    parts.push(el('span', { class: 'chat-chan-icon', 'aria-hidden': 'true', text: icon(ch) }));
  }
  parts.push(el('span', { class: 'chat-chan-name text-truncate', text: label }));
  if (ch.is_admin_view) parts.push(el('span', { class: 'badge text-bg-light border', title: 'Non sei membro', text: 'non membro' }));
  if (unread > 0) parts.push(el('span', { class: 'badge rounded-pill text-bg-primary chat-unread', text: unread > 99 ? '99+' : unread,
                                          'aria-label': `${unread} non letti` }));
  return el('button', {
    type: 'button',
    class: `chat-chan${active ? ' active' : ''}${unread ? ' has-unread' : ''}${isArchived(ch) ? ' is-archived' : ''}`,
    dataset: { channelId: ch.id },
    'aria-current': active ? 'true' : null,
    onclick: () => ctx.onSelect(ch.id),
  }, parts);
}

export function renderChannelList(container, ctx) {
  container.replaceChildren();
  const all = [...ctx.channels.values()];
  for (const [type, title] of GROUPS) {
    const list = all.filter((c) => (type === 'group' ? !['public', 'pratica', 'dm'].includes(c.type) : c.type === type));
    if (!list.length && type !== 'dm') continue;
    list.sort((a, b) => Number(isArchived(a)) - Number(isArchived(b)));
    const section = el('div', { class: 'chat-group' },
      el('div', { class: 'chat-group-title' }, title));
    for (const ch of list) section.append(item(ch, ctx));
    if (type === 'dm' && !list.length)
      section.append(el('div', { class: 'small text-body-secondary px-3 py-1', text: 'Nessuna conversazione privata.' }));
    container.append(section);
  }
}
