// The program's tray menu as the desktop's status-notifier host sees it: dbusmenu on the session bus.
import { execFile } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);
const kMenuPath = '/org/ayatana/NotificationItem/io_brivane_tarnell_tarnell/Menu';

async function gdbus(env, ...args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args], { env });
  return stdout;
}

/** The session bus names, as gdbus prints them. */
export async function busNames(program) {
  return gdbus(program.env, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
    'org.freedesktop.DBus.ListNames');
}

/** Waits for the bus name that serves the tray's menu; answers the menu's layout and click. */
export async function trayMenu(program) {
  let owner;
  for (let attempt = 0; attempt < 100 && owner === undefined; ++attempt) {
    for (const name of (await busNames(program)).match(/:1\.\d+/g) ?? []) {
      try {
        // Asking for the layout itself: other services (the accessibility bus's) answer an
        // introspection of any path.
        await gdbus(program.env, '--dest', name, '--object-path', kMenuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '0', '[]');
        owner = name;
        break;
      } catch {
        // not this one
      }
    }
    if (owner === undefined) await delay(100);
  }
  if (owner === undefined) throw new Error('no tray menu on the session bus');
  const call = (...args) => gdbus(program.env, '--dest', owner, '--object-path', kMenuPath, '--method', ...args);
  return {
    owner,
    /** The whole menu as gdbus prints it. */
    layout: () => call('com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'),
    /** The numeric id of the item with this label, or undefined. */
    async itemId(label) {
      const escaped = label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      return (await this.layout()).match(new RegExp(`\\((\\d+), \\{[^}]*'label': <'${escaped}'>`))?.[1];
    },
    click: (id) => call('com.canonical.dbusmenu.Event', String(id), 'clicked', '<0>', '0'),
  };
}
