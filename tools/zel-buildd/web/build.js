// One build's page: its state, its log as it grows (without reloading), its first errors
// marked, its result to download and Cancel while it waits or runs. Plain JavaScript kept
// in zel-buildd's source and compiled into the program: no framework, nothing loaded from
// elsewhere.
'use strict';

(() => {
    const retryMs = 1000;
    // How long the service may hold a status request until something changes.
    const waitSeconds = 20;
    const errorsListed = 5;
    // Compilers, linkers, make, CMake and the service's own reason for a failed step.
    const errorLine = /\berror\s*:|\bfatal error\b|CMake Error|undefined reference|: \*\*\* |^zel-buildd: the .*(?:failed|was stopped)|^zel-buildd: the project has no/;

    const project = new URLSearchParams(location.search).get('project') || '';
    const logBox = document.getElementById('log');
    const cancelButton = document.getElementById('cancel');

    const log = {
        // The whole lines shown; a last line without its line end is shown apart, in `tail`.
        lines: '',
        tail: null,
        errorCount: 0,
        firstShown: false,
    };
    // What the last answer said, for the next request to wait for a change from.
    const last = { status: null, logEnd: 0, facts: null };

    function resetLog() {
        logBox.replaceChildren();
        document.getElementById('error-list').replaceChildren();
        document.getElementById('errors').hidden = true;
        log.lines = '';
        log.tail = null;
        log.errorCount = 0;
    }

    function listError(line, anchor) {
        const list = document.getElementById('error-list');
        if (list.childElementCount >= errorsListed)
            return;
        const link = zel.element('a', null, line);
        link.href = '#' + anchor;
        const item = zel.element('li');
        item.append(link);
        list.append(item);
        document.getElementById('errors').hidden = false;
    }

    function appendLog(chunk) {
        if (log.tail) {
            log.tail.remove();
            log.tail = null;
        }
        const lines = chunk.split('\n');
        const last = lines.pop();
        const added = document.createDocumentFragment();
        let plain = '';
        for (const line of lines) {
            if (!errorLine.test(line)) {
                plain += line + '\n';
                continue;
            }
            if (plain)
                added.append(plain);
            plain = '';
            const mark = zel.element('mark', 'error-line', line + '\n');
            mark.id = 'error-' + ++log.errorCount;
            added.append(mark);
            listError(line, mark.id);
        }
        if (plain)
            added.append(plain);
        log.lines += chunk.slice(0, chunk.length - last.length);
        if (last) {
            log.tail = document.createTextNode(last);
            added.append(log.tail);
        }
        logBox.append(added);
    }

    // A growing log only gets its new part; one whose start the service has cut since is
    // shown anew. The page holds what the service keeps: the newest 256 KiB.
    function showLog(text, logEnd) {
        const following = logBox.scrollTop + logBox.clientHeight >= logBox.scrollHeight - 4;
        if (!text.startsWith(log.lines))
            resetLog();
        appendLog(text.slice(log.lines.length));
        if (following)
            logBox.scrollTop = logBox.scrollHeight;
        document.getElementById('log-cut').hidden
            = !(logEnd > text.length && logEnd > new TextEncoder().encode(text).length);
        if (!log.firstShown) {
            log.firstShown = true;
            performance.mark('log-shown');
        }
    }

    function showFiles(names) {
        const list = document.getElementById('files');
        list.replaceChildren(...names.map((name) => {
            const link = zel.element('a', null, name);
            link.href = '/download?project=' + encodeURIComponent(project) + '&file='
                + encodeURIComponent(name);
            const item = zel.element('li');
            item.append(link);
            return item;
        }));
        document.getElementById('results').hidden = names.length === 0;
    }

    function showTook() {
        const build = last.facts;
        if (build)
            document.getElementById('took').textContent = zel.duration(build.created, build.ended);
    }

    // Name, target and times come from the list of one's builds.
    async function showFacts() {
        const answer = await zel.getJson('/projects');
        const build = (answer.body.projects || []).find((entry) => entry.project === project);
        if (!build)
            return;
        last.facts = build;
        document.getElementById('title').textContent = build.name;
        document.title = build.name + ' · zel-buildd';
        document.getElementById('target').textContent = build.os + ' · Qt ' + build.qt;
        document.getElementById('started').textContent = zel.when(build.created);
        showTook();
    }

    // After the first answer each request waits at the service until the status or the log
    // changes, so the log grows on the page as soon as the build writes.
    function statusUrl() {
        let url = '/status?project=' + encodeURIComponent(project);
        if (last.status !== null)
            url += '&wait=' + waitSeconds + '&seen=' + encodeURIComponent(last.status)
                + '&after=' + last.logEnd;
        return url;
    }

    async function refresh() {
        let answer;
        try {
            answer = await zel.getJson(statusUrl());
        } catch (error) {
            if (error.message !== 'not signed in') {
                zel.notice('The service cannot be reached; trying again.');
                setTimeout(refresh, retryMs);
            }
            return;
        }
        if (answer.status === 404) {
            document.getElementById('build').hidden = true;
            zel.notice('You have no build with this id.');
            return;
        }
        if (answer.status !== 200) {
            zel.notice(answer.body.error || 'The build cannot be read.');
            setTimeout(refresh, retryMs);
            return;
        }
        zel.notice('');
        const result = (answer.body.results || [])[0] || {};
        const status = result.status || '';
        document.getElementById('build').hidden = false;
        zel.stateBadge(document.getElementById('state'), status);
        const logText = result.log || '';
        showLog(logText, typeof result.logEnd === 'number' ? result.logEnd : logText.length);
        showFiles(result.binaries || []);
        const running = zel.isRunning(status);
        cancelButton.hidden = !running;
        const changed = status !== last.status;
        last.status = status;
        last.logEnd = result.logEnd || 0;
        if (changed)
            await showFacts();
        if (running)
            refresh();
    }

    setInterval(() => {
        if (zel.isRunning(last.status))
            showTook();
    }, 1000);

    cancelButton.addEventListener('click', async () => {
        cancelButton.disabled = true;
        try {
            const answer = await zel.post('/web/cancel?project=' + encodeURIComponent(project));
            if (answer.status !== 200 && answer.status !== 409)
                zel.notice(answer.body.error || 'The build could not be cancelled.');
        } catch (error) {
            zel.notice('The service cannot be reached.');
        }
        cancelButton.disabled = false;
    });

    if (project)
        refresh();
    else
        zel.notice('No build is named in the address.');
})();
