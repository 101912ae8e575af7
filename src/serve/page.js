// The live page: the snapshot first, then every object of the run's stream
// applied to it. Every text from the run goes into the page as text
// (textContent, attributes), never as markup.
'use strict';
(() => {
  const svgNS = 'http://www.w3.org/2000/svg';
  let model = null;
  let source = null;
  let drawQueued = false;
  let record = null;  // the record's hours and Pareto, when /yield.json has them
  let recordAsked = 0;

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function svg(tag, attributes, text) {
    const node = document.createElementNS(svgNS, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function percentOf(tile) {
    if (!tile.total) return tile.state === 'done' ? 100 : 0;
    return Math.min(100, Math.floor(tile.bytes * 100 / tile.total));
  }

  function tileOf(port) {
    let tile = model.boards.find((b) => b.port === port);
    if (!tile) {
      tile = { port, board: '', image: '', label: null, state: 'waiting', attempt: 0, bytes: 0, total: 0,
               percent: 0, refusals: 0, error: null };
      model.boards.push(tile);
    }
    return tile;
  }

  function count(list, keyName, key, countName) {
    let entry = list.find((e) => e[keyName] === key);
    if (!entry) {
      entry = { [keyName]: key, [countName]: 0 };
      list.push(entry);
    }
    entry[countName] += 1;
  }

  function hourOf(time) {
    const at = new Date(Date.parse(model.started) + time * 1000);
    return at.toISOString().slice(0, 13) + ':00:00Z';
  }

  function take(object) {
    if (object.type === 'snapshot') {
      model = object;
      askRecord();
      schedule();
      return;
    }
    if (!model) return;
    if (object.type === 'summary') {
      model.ended = true;
      source.close();  // the run is over: no reconnecting
      schedule();
      return;
    }
    if (typeof object.port !== 'string') return;
    const tile = tileOf(object.port);
    if (object.type === 'begin') {
      Object.assign(tile, { state: 'identifying', attempt: tile.attempt + 1, board: object.board,
                            image: object.image, bytes: 0, total: object.bytes, refusals: 0 });
    } else if (object.type === 'progress') {
      Object.assign(tile, { state: 'writing', bytes: object.bytes, total: object.total, refusals: 0 });
    } else if (object.type === 'refused') {
      tile.refusals = object.refusals;
    } else if (object.type === 'end') {
      tile.state = object.result === 'success' ? 'done' : 'failed';
      tile.bytes = object.bytes;
      tile.refusals = 0;
      if (object.result === 'success') {
        count(model.hours, 'hour', hourOf(object.time), 'passed');
        model.hours.sort((a, b) => a.hour.localeCompare(b.hour));
      } else if (object.error) {
        tile.error = object.error;
        count(model.pareto, 'code', object.error.code, 'count');
        model.pareto.sort((a, b) => b.count - a.count);
      }
      askRecord();
    }
    tile.percent = percentOf(tile);
    schedule();
  }

  // With a record, the hourly bars and the Pareto come from it.
  function askRecord() {
    if (!model || !model.yield || Date.now() - recordAsked < 5000) return;
    recordAsked = Date.now();
    fetch('/yield.json').then((r) => (r.ok ? r.json() : null)).then((figures) => {
      if (!figures) return;
      const total = figures.total || {};
      record = {
        hours: figures.by === 'hour' && Array.isArray(figures.groups)
          ? figures.groups.map((g) => ({ hour: g.key, passed: g.passed })) : null,
        pareto: Array.isArray(total.pareto) ? total.pareto : null,
      };
      schedule();
    }).catch(() => {});
  }

  function schedule() {
    if (drawQueued) return;
    drawQueued = true;
    requestAnimationFrame(() => {
      drawQueued = false;
      draw();
    });
  }

  function drawTile(tile) {
    const node = element('article', 'tile');
    node.setAttribute('data-tile', '');
    node.setAttribute('data-port', tile.port);
    node.setAttribute('data-state', tile.state);
    node.append(element('h2', '', tile.port));
    if (tile.label !== null && tile.label !== undefined) node.append(element('p', 'label', tile.label));
    node.append(element('p', 'board', tile.board + ' \u2190 ' + tile.image));
    const attempt = tile.attempt > 1 ? ', attempt ' + tile.attempt : '';
    node.append(element('p', 'state', tile.state + attempt));
    const bar = element('progress');
    bar.max = 100;
    bar.value = tile.percent;
    node.append(bar);
    node.append(element('p', 'bytes', tile.percent + '% \u00b7 ' + tile.bytes + ' of ' + tile.total + ' bytes' +
                        (tile.refusals ? ' \u00b7 refused ' + tile.refusals + '\u00d7' : '')));
    if (tile.error) {
      const cause = element('p', 'cause', tile.error.message + ' (' + tile.error.code + ')');
      cause.setAttribute('data-cause', tile.error.code);
      node.append(cause);
      if (tile.error.hints && tile.error.hints.length) node.append(element('p', 'hint', tile.error.hints[0]));
    }
    return node;
  }

  function drawHours(hours) {
    const chart = document.getElementById('hours');
    chart.replaceChildren();
    const shown = hours.slice(-12);
    if (!shown.length) {
      chart.append(svg('text', { x: 10, y: 80 }, 'No board has passed yet.'));
      return;
    }
    const most = Math.max(...shown.map((h) => h.passed));
    const width = Math.min(60, 460 / shown.length);
    shown.forEach((h, i) => {
      const height = Math.max(1, (h.passed / most) * 110);
      const x = 10 + i * width;
      chart.append(svg('rect', { class: 'bar', x: x + 2, y: 130 - height, width: width - 4, height }));
      chart.append(svg('text', { x: x + 4, y: 125 - height }, String(h.passed)));
      chart.append(svg('text', { x: x + 4, y: 148 }, h.hour.slice(11, 16)));
    });
  }

  function drawPareto(pareto) {
    const box = document.getElementById('pareto');
    box.replaceChildren();
    const total = pareto.reduce((sum, p) => sum + p.count, 0);
    if (!total) {
      box.append(element('p', 'empty', 'No attempt has failed.'));
      return;
    }
    let running = 0;
    for (const entry of pareto) {
      running += entry.count;
      const row = element('div', 'row');
      row.setAttribute('data-code', entry.code);
      row.append(element('span', 'code', entry.code));
      const bar = svg('svg', { viewBox: '0 0 100 10', preserveAspectRatio: 'none', height: 12 });
      bar.append(svg('rect', { class: 'cause', x: 0, y: 0, width: (entry.count / pareto[0].count) * 100, height: 10 }));
      row.append(bar);
      row.append(element('span', 'share', entry.count + ' \u00b7 ' + Math.round((entry.count / total) * 100) +
                         '% \u00b7 cum. ' + Math.round((running / total) * 100) + '%'));
      box.append(row);
    }
  }

  function draw() {
    const status = document.getElementById('status');
    const ended = model && model.ended;
    const lost = source && source.readyState !== EventSource.OPEN && !ended;
    const closed = source && source.readyState === EventSource.CLOSED;
    status.textContent = ended ? 'run ended'
      : closed ? 'not connected: the run has ended or too many pages watch it; reload to try again'
      : lost ? 'connection lost, reconnecting' : model ? 'live' : 'connecting';
    status.classList.toggle('lost', Boolean(lost));
    if (!model) return;
    const totals = { done: 0, failed: 0, active: 0, waiting: 0 };
    for (const tile of model.boards) {
      if (tile.state === 'done' || tile.state === 'failed' || tile.state === 'waiting') totals[tile.state] += 1;
      else totals.active += 1;
    }
    document.getElementById('totals').textContent =
      model.boards.length + ' boards \u00b7 ' + totals.done + ' passed \u00b7 ' + totals.failed + ' failed \u00b7 ' +
      totals.active + ' flashing \u00b7 ' + totals.waiting + ' waiting';
    document.getElementById('tiles').replaceChildren(...model.boards.map(drawTile));
    drawHours((record && record.hours) || model.hours);
    drawPareto((record && record.pareto) || model.pareto);
  }

  function connect() {
    source = new EventSource('/events');
    source.onmessage = (message) => take(JSON.parse(message.data));
    source.onerror = () => schedule();
    source.onopen = () => schedule();
  }

  connect();
})();
