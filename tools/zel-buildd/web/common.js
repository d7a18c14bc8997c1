// What both pages of zel-buildd share. Plain JavaScript kept in zel-buildd's source and
// compiled into the program: no framework, nothing loaded from elsewhere. Text from a build
// only ever goes into the page as text (textContent, text nodes), never as markup.
'use strict';

const zel = (() => {
    const meta = (name) => document.querySelector('meta[name="' + name + '"]').content;
    const token = meta('page-token');
    // The service's clock less the browser's, from the Date of its replies.
    let clockOffset = 0;

    function element(tag, className, text) {
        const made = document.createElement(tag);
        if (className)
            made.className = className;
        if (text !== undefined)
            made.textContent = text;
        return made;
    }

    function notice(text) {
        const box = document.getElementById('notice');
        box.textContent = text || '';
        box.hidden = !text;
    }

    function signIn() {
        location.assign('/sso/login');
    }

    async function reply(response) {
        const date = Date.parse(response.headers.get('Date') || '');
        if (!Number.isNaN(date))
            clockOffset = date - Date.now();
        if (response.status === 401) {
            signIn();
            throw new Error('not signed in');
        }
        let body = {};
        try {
            body = await response.json();
        } catch (error) {
            body = {};
        }
        return { status: response.status, body };
    }

    async function getJson(url) {
        return reply(await fetch(url, { credentials: 'same-origin', cache: 'no-store' }));
    }

    // A state change: POST with the token of this page's session (the browser adds the
    // page's Origin).
    async function post(url) {
        return reply(await fetch(url, {
            method: 'POST',
            credentials: 'same-origin',
            cache: 'no-store',
            headers: { 'X-Page-Token': token },
        }));
    }

    function isRunning(status) {
        return status === 'queued' || status === 'building';
    }

    function serverNow() {
        return Date.now() + clockOffset;
    }

    function when(iso) {
        const time = new Date(iso);
        return iso && !Number.isNaN(time.getTime()) ? time.toLocaleString() : '';
    }

    function duration(createdIso, endedIso) {
        const start = Date.parse(createdIso);
        if (Number.isNaN(start))
            return '';
        const end = endedIso ? Date.parse(endedIso) : serverNow();
        const exact = Math.max(0, (end - start) / 1000);
        if (exact < 10)
            return exact.toFixed(1) + ' s';
        const seconds = Math.round(exact);
        if (seconds < 60)
            return seconds + ' s';
        const minutes = Math.floor(seconds / 60);
        if (minutes < 60)
            return minutes + ' min ' + (seconds % 60) + ' s';
        return Math.floor(minutes / 60) + ' h ' + (minutes % 60) + ' min';
    }

    function stateBadge(target, status) {
        target.textContent = status;
        target.className = 'state state-' + status.replace(/[^a-z]/g, '');
    }

    document.getElementById('user').textContent = meta('page-user');
    document.getElementById('sign-out').addEventListener('click', async (event) => {
        event.target.disabled = true;
        try {
            const answer = await post('/web/signout');
            if (answer.status !== 200) {
                notice(answer.body.error || 'Signing out failed.');
                event.target.disabled = false;
                return;
            }
        } catch (error) {
            if (error.message !== 'not signed in') {
                notice('The service cannot be reached.');
                event.target.disabled = false;
                return;
            }
        }
        signIn();
    });

    return { element, notice, getJson, post, isRunning, when, duration, stateBadge };
})();
