// The configurator on loopback: every layout query gets the Corvane's 52-key fixture (or, for the
// layout ids made private, the service's private-layout refusal), the keycode document is
// the fixture's, key pictures are missing.
import http from 'node:http';

import { layout_of, metadata } from '../../ui/e2e/layout_fixture.mjs';

export async function startConfigurator({ privateLayouts = [] } = {}) {
  const queries = [];
  let hidden = new Set(privateLayouts);
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const url = new URL(request.url, 'http://127.0.0.1');
      let answer = null;
      if (request.method === 'POST' && url.pathname === '/graphql') {
        const variables = JSON.parse(body).variables;
        queries.push(variables);
        answer = hidden.has(variables.hashId)
          ? { data: null, errors: [{ message: 'PrivateLayout: sign in to see this layout' }] }
          : { data: { layout: layout_of(52) } };
      } else if (request.method === 'GET' && url.pathname === '/tarnell-startup-data.json') {
        answer = metadata;
      }
      if (answer === null) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    queries,
    /** From now on these layout ids are private. */
    setPrivate(ids) {
      hidden = new Set(ids);
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
