// The release server on loopback, handed to the program as TLX_SIM_RELEASES_URL: it answers the
// radio firmware's release check and the program's own update check. Nothing is downloaded from
// it: the records name files it does not serve, so an install stops at the download.
import http from 'node:http';

// Older than the radio the simulated keyboards report (2.5.266), so only a keyboard told an
// older version (`radio <device> 2.4.0`) is offered it.
export const RADIO_RELEASE = {
  version: '2.5.0',
  notes: '- The halves find each other faster after sleep.\n- Fewer dropped keys at the edge of range.',
};

// The program's own next release: the minor version after the one the check names as running.
export const APP_NOTES = '## What is new\n\n- The battery page shows both halves side by side.\n- Keyboards reconnect faster after sleep.';

function nextMinor(running) {
  const [major, minor] = running.split('.').map(Number);
  return `${major}.${minor + 1}.0`;
}

export async function startReleases() {
  let offering = true;
  let base;
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let answer = null;
    if (request.method === 'GET' && url.pathname === '/update/brivane/io-brivane-wireless-corvane/corvane2/0.0.0') {
      answer = { ...RADIO_RELEASE, url: `${base}/files/radio.brvb`, signature: '' };
    } else if (request.method === 'GET' && /^\/update\/tarnell\/\d+\.\d+\.\d+/.test(url.pathname)) {
      if (!offering) {
        response.writeHead(204).end();
        return;
      }
      const running = url.pathname.slice('/update/tarnell/'.length);
      answer = { version: nextMinor(running), notes: APP_NOTES, pub_date: '2026-12-01T00:00:00Z', url: `${base}/files/tarnell`, signature: '' };
    }
    if (answer === null) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: base,
    /** From now on the program's update check finds its next release, or (false) nothing newer. */
    offerAppRelease(on) {
      offering = on;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
