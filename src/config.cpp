// System construction, the host feed file, the client-identifier counter
// and the accept loop (see config.h).
#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/err.h>

#include "access.h"
#include "cache.h"
#include "clamav.h"
#include "clientpool.h"
#include "compat.h"
#include "connection.h"
#include "cookies.h"
#include "dnsbl.h"
#include "external.h"
#include "field.h"
#include "filestock.h"
#include "filter.h"
#include "forward.h"
#include "ftpsection.h"
#include "general.h"
#include "global.h"
#include "globals.h"
#include "headersection.h"
#include "keyword.h"
#include "ldap_profile.h"
#include "limits.h"
#include "listen.h"
#include "log.h"
#include "logentry.h"
#include "logqueue.h"
#include "mem.h"
#include "mime.h"
#include "modules.h"
#include "network.h"
#include "password_cache.h"
#include "perflog.h"
#include "prefetch.h"
#include "processors.h"
#include "profiles.h"
#include "redirect.h"
#include "serverpool.h"
#include "signals.h"
#include "ssl.h"
#include "startup.h"
#include "stats.h"
#include "sync.h"
#include "templates.h"
#include "threads.h"
#include "timers.h"
#include "timewin.h"
#include "urlbl.h"
#include "xml.h"
#include "zonetags.h"

// The fixed place the fatal line of a failed construction allocation shows.
#define CONFIG_FATAL_FILE "src/main"
#define CONFIG_FATAL_LINE 833

// Bytes of the TLS library's seed.
#define CONFIG_SEED_SIZE 1024

// Bounds of the access-log scan of create_feedlog: a line (read in pieces
// when longer), the scheme and the host.
#define CONFIG_FEED_LINE 4096

// Seconds between runs of the timers that have a fixed period.
#define CONFIG_LIMITS_RESET_INTERVAL 1
#define CONFIG_DNSCACHE_CLEAN_INTERVAL 60
#define CONFIG_LDAP_CONFIGURE_INTERVAL 10
#define CONFIG_ZIP_FILES_INTERVAL 60

uint32_t clientid = 1;

uint32_t clientid_take(void)
{
    uint32_t id = clientid;

    if (id == 0 || id == UINT32_MAX)
        id = 1;
    clientid = id + 1;
    return id;
}

// The local time's offset from GMT at the start-up instant now: the GMT
// broken-down time read back as local standard time, less an hour when that
// time falls in daylight saving.
static int config_gmtoffset(time_t now)
{
    struct tm gmt;
    time_t back;
    int offset;

    gmtime_r(&now, &gmt);
    gmt.tm_isdst = 0;
    back = mktime(&gmt);
    offset = (int)(back - now);
    if (gmt.tm_isdst > 0)
        offset -= 3600;
    return offset;
}

// The TLS library, its thread locks and its seed.
static void config_tls(time_t now)
{
    unsigned char seed[CONFIG_SEED_SIZE];

    SSL_library_init();
    SSL_load_error_strings();
    SSL_thread_setup();

    srand((unsigned int)(now + getpid()));
    for (int i = 0; i < CONFIG_SEED_SIZE; i++)
        seed[i] = (unsigned char)(rand() % 255);
    RAND_seed(seed, CONFIG_SEED_SIZE);
}

// The host of one access-log line into host (at least 1024 bytes): skip six
// fields, then "<scheme of at most 15>://<host of at most 1023>" up to the
// next ":" (or blank). 1 when a non-empty host was found.
static int config_feed_host(const char *line, char *host)
{
    char scheme[16];

    host[0] = '\0';
    if (sscanf(line, "%*s %*s %*s %*s %*s %*s %15[^:\n]://%1023[^: \t\r\n]", scheme, host) != 2)
        return 0;
    return host[0] != '\0';
}

void create_feedlog(void)
{
    char line[CONFIG_FEED_LINE];
    char host[1024];
    FILE *log, *feed;
    int hosts = 0;

    log = slogfile[0] != '\0' ? s_fopen(slogfile, "r") : nullptr;
    feed = ztfeed[0] != '\0' ? s_fopen(ztfeed, "w") : nullptr;

    if (log != nullptr && feed != nullptr) {
        while (hosts < CONFIG_FEED_HOSTS && fgets(line, sizeof(line), log) != nullptr) {
            if (!config_feed_host(line, host))
                continue;
            fprintf(feed, "\n%s", host);
            hosts++;
        }
    }

    if (log != nullptr)
        fclose(log);
    if (feed != nullptr) {
        fflush(feed);
        fsync(fileno(feed));
        fclose(feed);
    }
}

// The resource limits are read; only failures are logged.
static void config_rlimits(void)
{
    static const int resources[] = {
        RLIMIT_AS, RLIMIT_CORE, RLIMIT_CPU, RLIMIT_DATA, RLIMIT_FSIZE,
        RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_RSS, RLIMIT_STACK,
    };
    struct rlimit limit;

    for (int resource : resources) {
        if (getrlimit(resource, &limit) != 0)
            putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit",
                   errno, strerror(errno), "config");
    }
}

void sections_create(void)
{
    static bool made;

    if (made)
        return;
    made = true;

    access_section = new AccessSection();
    filter_section = new FilterSection();
    prefetch_section = new PrefetchSection();
    cache_section = new CacheSection();
    general_section = new GeneralSection();
    dnsbl_section = new DnsblSection();
    network_section = new NetworkSection();
    header_section = new HeaderSection();
    template_section = new TemplateSection();
    cookie_section = new CookieSection();
    ldap_section = new LdapSection();
    zonetags_section = new ZONETAGS_Section();
    external_section = new ExternalSection();
    ftp_section = new FtpSection();
    profile_section = new ProfileSection();
    mime_section = new MimeSection();
    redirect_section = new RedirectSection();
    keyword_section = new KeywordSection();
    forward_section = new ForwardSection();
    limit_section = new LimitSection();
    clamav_section = new ClamAVSection();
    urlbl_section = new URLBLSection();
}

// The steps of the shutdown sequence and of the hang-up clean-up.
static void config_shutdown_listeners(void)
{
    net_listen_closeall();
}

static void config_shutdown_cache(void)
{
    if (cache_section != nullptr)
        cache_section->graceful_exit();
}

static void config_shutdown_zonetags(void)
{
    if (zonetags_section != nullptr)
        zonetags_section->zonetag_dnstofile_insert();
}

// The pid file exists only in daemon mode; in the foreground -p is ignored.
static void config_shutdown_pidfile(void)
{
    if (daemonize && pidfile[0] != '\0')
        unlink(pidfile);
}

// The definition document, the performance log and the built-in
// sections. A document that does not load ends the process.
static void config_sections(void)
{
    std::string error;

    sectionxml = sectionxml_load(sectionfile, &error);
    if (sectionxml == nullptr) {
        putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
        putlog(LOG_ALWAYS, "Please correct errors in section.xml: %s", error.c_str());
        shutdown_now(1);
    }

    performance_log = new PerformanceLog();
    sections_create();
}

// The proxy host name line, -H before the general section's.
static void config_log_hostname(void)
{
    std::string name = proxy_hostname();

    putlog(LOG_NETWORK, "proxy hostname: %s", name.c_str());
}

// The timers, in their fixed order.
static void config_timers(void)
{
    TIMERS *timers = global->timers;

    timers_add(timers, CONFIG_LIMITS_RESET_INTERVAL, 1, limits_reset, nullptr);
    timers_add(timers, CONFIG_DNSCACHE_CLEAN_INTERVAL, 1, dnscache_clean, nullptr);
    timers_add(timers, password_cachexpire, 1, password_cache_clean, nullptr);
    timers_add(timers, syncinterval, 1, config_sync, nullptr);
    timers_add(timers, CONFIG_LDAP_CONFIGURE_INTERVAL, 1, ldap_configure, nullptr);
    if (PROCESS_OLD_LOGS == 1)
        timers_add(timers, CONFIG_ZIP_FILES_INTERVAL, 1, zip_files, nullptr);
}

// The maker of the cache's file stock, with the stock's bound set from the
// descriptor limit.
static void config_file_stock_start(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        cache_section->file_stock.bound(filestock_bound(limit.rlim_cur));
    thread_create_internal(filestock_thread, &cache_section->file_stock);
}

// The service threads, in their fixed order; results unchecked.
static void config_threads(void)
{
    thread_create_internal(serverpool_clean, nullptr);
    thread_create_internal(icp_thread, nullptr);
    cache_unlink_threads_start();
    cache_sync_threads_start();
    cache_clean_thread_start();
    config_file_stock_start();
    thread_create_internal(clientpool_thread, nullptr);
    thread_create_internal(timer_thread, nullptr);
    thread_create_internal(performance_check, nullptr);
    thread_create_internal(zonetags_cachedump, nullptr);
    thread_create_internal(log_closer_thread, nullptr);
    log_writers_start();
}

void config(void)
{
    time_t now = time(nullptr);

    // the global record and its log ring
    global_create();
    global->logbuffer = log_ring();
    if (global->logbuffer == nullptr)
        fatal_alloc(CONFIG_FATAL_FILE, CONFIG_FATAL_LINE, "config", sizeof(LOGBUFFER));
    global->stats = new Stats();

    gmtoffset = config_gmtoffset(now);
    config_tls(now);
    create_feedlog();

    // caches, pools and the timer list
    pthread_mutex_lock(&global->dnscache_lock);
    if (global->dnscache == nullptr)
        global->dnscache = hash_create(GLOBAL_DNSCACHE_SIZE);
    pthread_mutex_unlock(&global->dnscache_lock);
    global->password_cache = password_cache_create(password_cachesize);
    global->dn_cache = dn_cache_create(GLOBAL_DN_CACHE_SIZE);
    global->serverpool = new ServerPool();
    global->clientpool = new ClientPool();
    global->timers = timers_init();
    timers_global.timers = global->timers;

    // The steps exist before anything can fail, so that every end of a
    // failed start-up removes the pid file.
    shutdown_cleanup_add(config_shutdown_listeners);
    shutdown_cleanup_add(config_shutdown_cache);
    shutdown_cleanup_add(config_shutdown_zonetags);
    shutdown_step_add(config_shutdown_pidfile);
    shutdown_step_add(log_writers_drain);
    shutdown_step_add(log_closer_drain);

    config_rlimits();
    config_sections();

    modules_load();
    globalstats_init();
    signal_setup();

    net_init();
    if (configfile[0] != '\0')
        config_load(3, configfile);
    config_startup = false;
    if (slave == 1)
        config_sync(nullptr);
    hooks.Execute(HOOK_CONFIGURE, nullptr, nullptr);

    config_log_hostname();
    if (listenip[0] != '\0')
        net_listen(listenport, listenip);
    network_section->check();
    urlbl_load();

    config_timers();
    prefetch_section->init_threads();
    config_threads();

    putlog(LOG_DEBUG, "GMT offset is -%u seconds", (unsigned int) gmtoffset);
}

// The listeners config() opened.
static int mainloop_listeners(void)
{
    int count = 0;

    for (int i = 0; i < LISTEN_MAX; i++)
        count += socklist[i].listening == 1;
    return count;
}

void mainloop(void)
{
    CONNECTION_T *connection;

    config();
    // A daemon without a listener would serve nobody while it looks alive.
    if (mainloop_listeners() == 0) {
        putlog(LOG_ERROR, "no listener could be opened (-L and the network section's listen "
               "items): nothing to serve, stopping");
        shutdown_now(1);
    }
    startup_ready();

    for (;;) {
        connection = net_accept(-1);
        if (connection == nullptr)
            continue;
        connection->clientid = clientid_take();
        global->clientpool->Add(connection);
    }
}
