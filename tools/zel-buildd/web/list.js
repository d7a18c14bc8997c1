// The list of one's builds, newest first, refreshed often while any is waiting or running,
// and now and then otherwise, so that a build started elsewhere shows up.
// Plain JavaScript kept in zel-buildd's source and compiled into the program: no framework,
// nothing loaded from elsewhere.
'use strict';

(() => {
    const refreshMs = 2000;
    const idleRefreshMs = 5000;
    const rows = document.querySelector('#builds tbody');

    function row(build) {
        const line = zel.element('tr');
        const link = zel.element('a', 'id', build.project.slice(0, 12));
        link.href = '/build?project=' + encodeURIComponent(build.project);
        link.title = build.project;
        const id = zel.element('td');
        id.append(link);
        const state = zel.element('td');
        state.append(zel.element('span'));
        zel.stateBadge(state.firstChild, build.status);
        line.append(id, zel.element('td', 'name', build.name),
            zel.element('td', 'target', build.os + ' · Qt ' + build.qt), state,
            zel.element('td', 'when', zel.when(build.created)),
            zel.element('td', 'took', zel.duration(build.created, build.ended)));
        line.dataset.project = build.project;
        return line;
    }

    async function refresh() {
        let answer;
        try {
            answer = await zel.getJson('/projects');
        } catch (error) {
            if (error.message !== 'not signed in') {
                zel.notice('The service cannot be reached; trying again.');
                setTimeout(refresh, refreshMs);
            }
            return;
        }
        if (answer.status !== 200) {
            zel.notice(answer.body.error || 'The list cannot be read.');
            return;
        }
        zel.notice('');
        const builds = answer.body.projects || [];
        rows.replaceChildren(...builds.map(row));
        document.getElementById('empty').hidden = builds.length > 0;
        setTimeout(refresh,
            builds.some((build) => zel.isRunning(build.status)) ? refreshMs : idleRefreshMs);
    }

    refresh();
})();
