#!/usr/bin/python3
"""zel-buildd's pages of one's builds in a real browser: headless Chromium driven by
Selenium (Debian's chromium, chromium-driver and python3-selenium) against the real
service, started by the tests' launcher on 127.0.0.1 and a free port. Builds are started
with zel and through the API, as a user would.

Environment: ZEL_BUILD_SERVICE (the launcher), ZEL_BUILDD, ZEL (the example host) and
ZEL_WEB_OUTPUT (where the screenshot and the measurements go)."""

import http.cookiejar
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zipfile

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, WebDriverException
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
SKIPPED = 77
WAIT_SECONDS = 120
PASSWORDS = {'alice': 'c0rrect h&rse=staple%', 'bob': 'b0b\'s password+'}
XSS_TARGET = '<img src=x onerror=alert(3)>'
LOG_CAPACITY = 256 * 1024


def targets_json():
    """The built-in target, and one whose name is markup (it ends up in a file name)."""
    steps = {
        'configure': ['cmake', '-S', '{src}', '-B', '{build}', '-DCMAKE_INSTALL_PREFIX={stage}'],
        'build': ['cmake', '--build', '{build}', '--parallel', '{cpus}'],
        'install': ['cmake', '--install', '{build}', '--prefix', '{stage}'],
    }
    return json.dumps({'targets': [
        dict(os='linux', title='Linux (x86_64)', qt=['5.15'], **steps),
        dict(os=XSS_TARGET, title=XSS_TARGET, qt=['5.15'], **steps),
    ]})


def project_without_compiler(name, configure_script='', files=None):
    """A project that needs no compiler: its configure step runs `configure_script` in sh
    (its output goes to the log as it comes) and it installs share/data.bin."""
    files = dict(files or {})
    files.setdefault('data.bin', bytes(range(256)) * 40)
    run = ''
    if configure_script:
        run = 'execute_process(COMMAND sh -c [==[%s]==] RESULT_VARIABLE run)\n' % configure_script
    files['CMakeLists.txt'] = ('cmake_minimum_required(VERSION 3.16)\nproject(%s NONE)\n%s'
                               'install(FILES data.bin DESTINATION share)\n' % (name, run)).encode()
    return files


def failing_project():
    files = {
        'CMakeLists.txt': b'cmake_minimum_required(VERSION 3.16)\nproject(calculator CXX)\n'
                          b'add_executable(calculator main.cpp)\n',
        'main.cpp': b'#include <cstdio>\n\nint main()\n{\n    std::printf("%d\\n", answer);\n'
                    b'    return undefinedCall();\n}\n',
    }
    return files


def zipped(files):
    path = tempfile.mktemp(suffix='.zip')
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    with open(path, 'rb') as archive:
        data = archive.read()
    os.remove(path)
    return data


class Launcher:
    """The service through the tests' launcher: the real zel-buildd, its stderr in a file."""

    def __init__(self, folder, arguments):
        self.log_path = os.path.join(folder, 'service.log')
        accounts = []
        for user, password in PASSWORDS.items():
            accounts += ['--account', '%s:%s' % (user, password)]
        self.log = open(self.log_path, 'wb')
        self.process = subprocess.Popen(
            [os.environ['ZEL_BUILD_SERVICE']] + accounts + ['--'] + arguments,
            stdout=subprocess.PIPE, stderr=self.log, text=True)
        values = {}
        for line in self.process.stdout:
            key, _, value = line.strip().partition('=')
            values[key] = value
            if key == 'WORK':
                break
        if 'URL' not in values:
            self.process.wait(30)
            raise RuntimeError('the service did not start: ' + self.errors())
        self.url = values['URL']
        self.work = values['WORK']

    def errors(self):
        self.log.flush()
        with open(self.log_path, errors='replace') as log:
            return log.read()

    def stop(self):
        self.process.terminate()
        status = self.process.wait(60)
        self.process.stdout.close()
        self.log.close()
        return status


class Api:
    """A client of docs/protocol.md, signed in through the portal, for starting and
    checking builds beside the browser."""

    def __init__(self, url, user, navigating=False):
        self.url = url
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        form = self.get('/sso/login').decode()
        ticket = re.search(r'name="lt" value="(LT-[0-9a-f]+)"', form).group(1)
        query = urllib.parse.urlencode(
            {'lt': ticket, 'username': user, 'password': PASSWORDS[user]},
            quote_via=urllib.parse.quote)
        # A browser's navigation says so; the redirect to /signin carries the same headers.
        headers = {'Sec-Fetch-Mode': 'navigate', 'Accept': 'text/html'} if navigating else {}
        status, body, _ = self.request('/sso/auth?' + query, headers=headers)
        signed_in = json.loads(body) if status == 200 else status
        assert signed_in == {'user': user}, signed_in

    def request(self, path, data=None, headers=None, method=None):
        request = urllib.request.Request(self.url + path, data=data, headers=headers or {},
                                         method=method)
        try:
            with self.opener.open(request, timeout=60) as reply:
                return reply.status, reply.read(), reply.headers
        except urllib.error.HTTPError as error:
            return error.code, error.read(), error.headers

    def get(self, path):
        status, body, _ = self.request(path)
        assert status == 200, (path, status, body)
        return body

    def upload(self, files, name='project', target='linux'):
        query = urllib.parse.urlencode({'pSet[os]': target, 'pSet[qt]': '5.15'},
                                       quote_via=urllib.parse.quote)
        status, body, _ = self.request(
            '/upload?' + query, data=zipped(files), method='POST',
            headers={'Content-Type': 'application/zip',
                     'Content-Disposition': 'attachment; filename=%s.zip' % name})
        assert status == 200, body
        return json.loads(body)['project']

    def status(self, project):
        return json.loads(self.get('/status?project=' + project))['results'][0]

    def wait_until_ended(self, project):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            result = self.status(project)
            if result['status'] not in ('queued', 'building'):
                return result
            time.sleep(0.2)  # polling the service, as a client does
        raise AssertionError('build %s did not end' % project)

    def download(self, project, name):
        return self.get('/download?' + urllib.parse.urlencode(
            {'project': project, 'file': name}, quote_via=urllib.parse.quote))

    def cancel(self, project):
        return self.request('/cancel?project=' + project, data=b'', method='POST')[0]


def start_browser(folder):
    profile = os.path.join(folder, 'profile')
    downloads = os.path.join(folder, 'downloads')
    os.makedirs(downloads)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ('--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update',
                     '--disable-sync', '--user-data-dir=' + profile, '--window-size=1200,860'):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    options.add_experimental_option('prefs', {'download.default_directory': downloads,
                                              'download.prompt_for_download': False})
    driver = webdriver.Chrome(service=ChromeService(executable_path=CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                           {'behavior': 'allow', 'downloadPath': downloads})
    # Every dialog a page opens is recorded before it could show: a script that ran from
    # build text would leave its mark here.
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': '''
        window.dialogsOpened = [];
        for (const kind of ['alert', 'confirm', 'prompt'])
            window[kind] = (text) => { window.dialogsOpened.push(kind + ':' + text); };
    '''})
    return driver, downloads


class ForeignSite:
    """A page of another origin (another port of this host, so the same site for cookies),
    which posts cancels of `project` to the service with the browser's cookies."""

    def __init__(self, service_url, project):
        page = '''<!DOCTYPE html><html><head><title>loading</title></head><body>
<script>
const service = %s, project = %s;
const send = (path) => fetch(service + path + '?project=' + project,
    { method: 'POST', mode: 'no-cors', credentials: 'include' }).catch(() => {});
Promise.all([send('/web/cancel'), send('/cancel')]).then(() => { document.title = 'sent'; });
</script></body></html>''' % (json.dumps(service_url), json.dumps(project))

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header('Content-Type', 'text/html')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = 'http://127.0.0.1:%d/' % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class WebPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='zel-web-')
        targets = os.path.join(cls.folder, 'targets.json')
        with open(targets, 'w') as file:
            file.write(targets_json())
        # Builds run unconfined here: some wait for a file the test creates.
        cls.service = Launcher(cls.folder, ['--no-sandbox', '--no-compile-cache', '--targets',
                                            targets, '--jobs', '4', '--build-timeout', '300'])
        cls.alice = Api(cls.service.url, 'alice')
        cls.bob = Api(cls.service.url, 'bob')
        cls.driver, cls.downloads = start_browser(cls.folder)
        cls.output = os.environ.get('ZEL_WEB_OUTPUT', cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        status = cls.service.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert status == 0, 'the service did not stop cleanly'

    # --- helpers

    # A condition read while the browser moves on to another page may fail: it is read again.
    def wait(self, condition, message):
        return WebDriverWait(self.driver, WAIT_SECONDS, poll_frequency=0.1,
                             ignored_exceptions=(WebDriverException,)).until(
            lambda driver: condition(), message)

    def open(self, path):
        self.driver.get(self.service.url + path)

    def sign_in(self, user, password=None):
        self.driver.delete_all_cookies()
        self.open('/')
        self.wait(lambda: urllib.parse.urlparse(self.driver.current_url).path == '/sso/login',
                  'the page did not send a stranger to the sign-in')
        self.driver.find_element(By.NAME, 'username').send_keys(user)
        self.driver.find_element(By.NAME, 'password').send_keys(
            PASSWORDS[user] if password is None else password)
        self.driver.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()

    def sign_in_to_list(self, user):
        self.sign_in(user)
        self.wait(lambda: urllib.parse.urlparse(self.driver.current_url).path == '/',
                  'signing in did not lead to the list of builds')
        self.wait(lambda: self.text('#user') == user, 'the list does not name the user')

    # Read in one script: the pages replace what they refresh, so a found element can go
    # stale before it is read.
    def texts(self, selector):
        return self.driver.execute_script(
            'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)',
            selector)

    def text(self, selector):
        found = self.texts(selector)
        return found[0] if found else None

    def log_text(self):
        return self.text('#log') or ''

    def state(self):
        return self.text('#state')

    def open_build(self, project):
        self.open('/build?project=' + project)
        self.wait(lambda: self.state(), 'the build page shows no state')

    def wait_for_log(self, needle):
        self.wait(lambda: needle in self.log_text(), 'the log never showed %r' % needle)

    def wait_for_state(self, *states):
        self.wait(lambda: self.state() in states, 'the page never showed %s' % (states,))

    def drain_console(self):
        self.driver.get_log('browser')

    def console_errors(self):
        return [entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE']

    def dialogs(self):
        try:
            self.driver.switch_to.alert.dismiss()
            return ['a real dialog']
        except NoAlertPresentException:
            pass
        return self.driver.execute_script('return window.dialogsOpened')

    def flag_path(self, name):
        return os.path.join(self.folder, name)

    def waiting_project(self, name, flag):
        script = ('echo "first line of %s"; while [ ! -e %s ]; do sleep 0.1; done; '
                  'echo "second line of %s"' % (name, flag, name))
        return project_without_compiler(name, script)

    # --- the pages

    def test_sign_in_through_the_portal_and_sign_out(self):
        self.sign_in('alice', password='wrong')
        self.wait(lambda: 'wrong' in self.text('body'),
                  'a wrong password was not refused')
        self.assertEqual(urllib.parse.urlparse(self.driver.current_url).path, '/sso/auth')

        self.sign_in_to_list('alice')
        self.assertEqual(self.text('h1'), 'Your builds')
        # The session cookie stays out of the page's reach.
        self.assertNotIn('ZELSESSION', self.driver.execute_script('return document.cookie'))
        self.assertTrue(any(cookie['name'] == 'ZELSESSION' and cookie['httpOnly']
                            for cookie in self.driver.get_cookies()))

        self.driver.find_element(By.ID, 'sign-out').click()
        self.wait(lambda: urllib.parse.urlparse(self.driver.current_url).path == '/sso/login',
                  'signing out did not lead to the sign-in')
        self.open('/build?project=0')
        self.wait(lambda: urllib.parse.urlparse(self.driver.current_url).path == '/sso/login',
                  'a page was shown after signing out')

    def test_build_started_with_zel_appears_and_its_log_grows(self):
        flag = self.flag_path('grow-flag')
        source = os.path.join(self.folder, 'growing')
        os.makedirs(source)
        for name, data in self.waiting_project('growing', flag).items():
            with open(os.path.join(source, name), 'wb') as file:
                file.write(data)
        password_file = os.path.join(self.folder, 'alice-password')
        with open(password_file, 'w') as file:
            file.write(PASSWORDS['alice'] + '\n')
        self.sign_in_to_list('alice')
        self.driver.execute_script('window.sameDocument = true')
        environment = dict(os.environ)
        if 'ZEL_LSAN_OPTIONS' in environment:
            environment['LSAN_OPTIONS'] = environment['ZEL_LSAN_OPTIONS']
        zel = subprocess.Popen(
            [os.environ['ZEL'], 'build', source, '--service', self.service.url, '--portal',
             self.service.url + '/sso', '--user', 'alice', '--password-file', password_file,
             '--builds', os.path.join(self.folder, 'zel-builds'), '--target', 'linux', '-q'],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
        try:
            self.wait(lambda: 'growing' in self.texts('#builds tbody td.name'),
                      'the build started with zel never appeared in the list')
            self.assertTrue(self.driver.execute_script('return window.sameDocument === true'),
                            'the list was reloaded instead of refreshed')
            newest = self.driver.execute_script('''
                const row = document.querySelector('#builds tbody tr');
                return [row.querySelector('td.name').textContent, row.querySelector('a.id').href];
            ''')
            self.assertEqual(newest[0], 'growing', 'the newest build is not listed first')
            self.driver.get(newest[1])

            self.wait_for_log('first line of growing')
            self.assertEqual(self.state(), 'building')
            self.driver.execute_script('window.sameDocument = true')
            open(flag, 'w').close()
            self.wait_for_log('second line of growing')
            self.wait_for_state('finished')
            self.assertTrue(self.driver.execute_script('return window.sameDocument === true'),
                            'the build page was reloaded instead of growing')
            self.assertEqual(self.log_text().count('first line of growing'), 1,
                             'a part of the log was shown twice')
            output, _ = zel.communicate(timeout=WAIT_SECONDS)
            self.assertEqual(zel.returncode, 0, output)
        finally:
            open(flag, 'w').close()
            if zel.poll() is None:
                zel.kill()
            zel.communicate()

    def test_failing_build_shows_its_error_lines(self):
        project = self.alice.upload(failing_project(), name='calculator')
        self.sign_in_to_list('alice')
        self.open_build(project)
        self.wait_for_state('failed')
        self.wait_for_log('the build step failed')
        marked = [mark.get_attribute('textContent') for mark in
                  self.driver.find_elements(By.CSS_SELECTOR, '#log mark.error-line')]
        self.assertTrue(any('answer' in line and 'was not declared' in line and 'error:' in line
                            for line in marked), marked)
        self.assertTrue(any(line.startswith('zel-buildd: the build step failed')
                            for line in marked), marked)
        self.assertFalse(any(line.startswith('$ ') or line.startswith('-- ') for line in marked),
                         marked)
        first = self.driver.find_elements(By.CSS_SELECTOR, '#error-list li a')
        self.assertTrue(first and 'error:' in first[0].text, [item.text for item in first])
        target = first[0].get_attribute('href').rpartition('#')[2]
        self.assertEqual(self.driver.find_element(By.ID, target).get_attribute('textContent'),
                         marked[0])
        self.assertFalse(self.driver.find_element(By.ID, 'cancel').is_displayed())
        self.assertEqual(self.text('#title'), 'calculator')
        self.driver.set_window_size(1200, 1000)
        try:
            self.driver.save_screenshot(os.path.join(self.output, 'web-build-page.png'))
        finally:
            self.driver.set_window_size(1200, 860)

    def test_cancel_stops_a_running_build(self):
        project = self.alice.upload(
            self.waiting_project('stoppable', self.flag_path('never-created')), name='stoppable')
        self.sign_in_to_list('alice')
        self.open_build(project)
        self.wait_for_log('first line of stoppable')
        cancel = self.driver.find_element(By.ID, 'cancel')
        self.assertTrue(cancel.is_displayed())
        cancel.click()
        self.wait_for_state('failed', 'cancelled')
        self.wait_for_log('cancelled by its owner')
        self.assertFalse(self.driver.find_element(By.ID, 'cancel').is_displayed())
        self.assertIn(self.alice.status(project)['status'], ('failed', 'cancelled'))

    def test_result_downloads_byte_for_byte(self):
        data = os.urandom(300 * 1024)
        project = self.alice.upload(project_without_compiler('payload', files={'data.bin': data}),
                                    name='payload')
        self.assertEqual(self.alice.wait_until_ended(project)['status'], 'finished')
        self.sign_in_to_list('alice')
        self.open_build(project)
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '#files a'),
                  'the page offers no result')
        link = self.driver.find_element(By.CSS_SELECTOR, '#files a')
        self.assertEqual(link.text, 'payload-linux.zip')
        link.click()
        saved = os.path.join(self.downloads, 'payload-linux.zip')
        self.wait(lambda: os.path.exists(saved) and not any(
            name.endswith('.crdownload') for name in os.listdir(self.downloads)),
            'the download never completed')
        with open(saved, 'rb') as file:
            downloaded = file.read()
        self.assertEqual(downloaded, self.alice.download(project, 'payload-linux.zip'))
        with zipfile.ZipFile(saved) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual(archive.read('share/data.bin'), data)

    def test_build_text_runs_no_script(self):
        script = ('echo "<script>alert(1)</script>"; echo "<img src=x onerror=alert(2)> error: '
                  'in <b>bold</b> &amp;"')
        project = self.alice.upload(project_without_compiler('markup', script),
                                    name='markup', target=XSS_TARGET)
        self.assertEqual(self.alice.wait_until_ended(project)['status'], 'finished')
        result_name = 'markup-%s.zip' % XSS_TARGET
        self.sign_in_to_list('alice')
        self.drain_console()
        self.open('/')
        self.wait(lambda: XSS_TARGET in (self.text('#builds td.target') or ''),
                  'the list does not show the target as text')
        self.open_build(project)
        self.wait_for_state('finished')
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, '#files a'),
                  'the page offers no result')
        log = self.log_text()
        self.assertIn('<script>alert(1)</script>', log)
        self.assertIn('<img src=x onerror=alert(2)> error: in <b>bold</b> &amp;', log)
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, '#files a').text, result_name)
        self.assertEqual(self.text('#target'), XSS_TARGET + ' · Qt 5.15')
        for tag in ('img', 'b', 'script:not([src])'):
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'main ' + tag), [], tag)
        self.assertEqual(self.dialogs(), [])
        self.assertEqual(self.console_errors(), [])

    def test_another_users_build_shows_nothing_of_it(self):
        secret = 'only-for-alice-%d' % os.getpid()
        project = self.alice.upload(project_without_compiler('private', 'echo ' + secret),
                                    name='private')
        self.alice.wait_until_ended(project)
        self.sign_in_to_list('bob')
        self.assertNotIn(project, self.driver.page_source)
        self.open('/build?project=' + project)
        self.wait(lambda: 'no build' in (self.text('#notice') or ''),
                  "the page did not say that bob has no such build")
        self.assertFalse(self.driver.find_element(By.ID, 'build').is_displayed())
        self.assertEqual(self.log_text(), '')
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, '#files a'), [])
        for hidden in (secret, 'private', project + '-'):
            self.assertNotIn(hidden, self.driver.page_source)

    def test_state_changes_of_other_pages_are_refused(self):
        project = self.alice.upload(
            self.waiting_project('guarded', self.flag_path('guarded-never')), name='guarded')
        try:
            self.sign_in_to_list('alice')
            self.open_build(project)
            self.wait_for_log('first line of guarded')
            # Our own origin, but without this session's token, or with another's.
            bob_token = re.search(r'name="page-token" content="([0-9a-f]+)"',
                                  self.bob.get('/').decode()).group(1)
            for token in (None, bob_token):
                status = self.driver.execute_async_script('''
                    const done = arguments[arguments.length - 1];
                    const headers = arguments[1] ? { 'X-Page-Token': arguments[1] } : {};
                    fetch('/web/cancel?project=' + arguments[0], { method: 'POST', headers })
                        .then((reply) => done(reply.status));''', project, token)
                self.assertEqual(status, 403, token)

            site = ForeignSite(self.service.url, project)
            try:
                self.driver.get(site.url)
                self.wait(lambda: self.driver.title == 'sent', 'the foreign page did not post')
            finally:
                site.close()
            self.assertEqual(self.alice.status(project)['status'], 'building')
            for refused in ('POST /web/cancel 403', 'POST /cancel 403'):
                self.wait(lambda: self.service.errors().count(refused) >= (2 if 'web' in refused
                                                                            else 1),
                          'the service did not refuse ' + refused)
        finally:
            self.assertEqual(self.alice.cancel(project), 200)

    def test_pages_carry_their_policy(self):
        for path in ('/', '/build', '/web/style.css', '/web/build.js'):
            status, _, headers = self.alice.request(path)
            self.assertEqual(status, 200, path)
            policy = headers['Content-Security-Policy'] or ''
            self.assertIn("script-src 'self'", policy, path)
            self.assertIn("style-src 'self'", policy, path)
            self.assertIn("frame-ancestors 'none'", policy, path)
            self.assertNotIn('unsafe-inline', policy, path)
            self.assertEqual(headers['X-Frame-Options'], 'DENY', path)
            self.assertEqual(headers['X-Content-Type-Options'], 'nosniff', path)

    def test_a_long_log_page_is_measured(self):
        script = 'seq -f "line %g of a long build log, so that its page has much to show" 1 6000'
        project = self.alice.upload(project_without_compiler('longlog', script), name='longlog')
        self.assertEqual(self.alice.wait_until_ended(project)['status'], 'finished')
        self.sign_in_to_list('alice')
        self.open_build(project)
        self.wait_for_state('finished')
        self.wait_for_log('line 6000 of a long build log')
        log = self.log_text()
        self.assertLessEqual(len(log.encode()), LOG_CAPACITY)
        self.assertNotIn('\nline 1 of a long build log', log)
        self.assertTrue(self.driver.find_element(By.ID, 'log-cut').is_displayed())
        timing = self.driver.execute_script('''
            const paint = performance.getEntriesByName('first-contentful-paint')[0];
            const shown = performance.getEntriesByName('log-shown')[0];
            return { paint: paint ? paint.startTime : null, shown: shown ? shown.startTime : null };
        ''')
        page_bytes = sum(len(self.alice.get(path)) for path in
                         ('/build', '/web/style.css', '/web/common.js', '/web/build.js'))
        report = ('build page with a %d-byte log: HTML+CSS+JS %d bytes, first contentful paint '
                  '%.0f ms, log shown %.0f ms after navigation start\n'
                  % (len(log.encode()), page_bytes, timing['paint'] or -1, timing['shown'] or -1))
        sys.stdout.write(report)
        with open(os.path.join(self.output, 'web-measurements.txt'), 'a') as file:
            file.write(time.strftime('%Y-%m-%dT%H:%M:%SZ ', time.gmtime()) + report)


class WithoutPagesTest(unittest.TestCase):
    def test_no_web_serves_the_api_only(self):
        folder = tempfile.mkdtemp(prefix='zel-noweb-')
        service = Launcher(folder, ['--no-sandbox', '--no-web'])
        try:
            api = Api(service.url, 'alice')
            for path in ('/', '/build', '/web/build.js'):
                status, body, _ = api.request(path)
                self.assertEqual((status, json.loads(body)), (404, {'error': 'not found'}), path)
            status, body, _ = api.request('/web/cancel?project=x', data=b'', method='POST')
            self.assertEqual(status, 404)
            # A browser signing in gets the API's answer, not the list of builds.
            Api(service.url, 'bob', navigating=True)
        finally:
            self.assertEqual(service.stop(), 0)
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == '__main__':
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    if webdriver is None or missing:
        print('skipped: needs chromium, chromium-driver and python3-selenium (%s)'
              % ', '.join(missing or ['selenium']))
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
