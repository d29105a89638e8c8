// A stand-in directory service for the root tests, as a name service module (libnss_tavikdir.so.2): the
// C library loads it for the source "tavikdir" of /etc/nsswitch.conf. It serves what
// /run/tavik-test-directory says, read again on every call, one record a line:
//
//   group NAME GID MEMBER,MEMBER|- listed|hidden
//   user NAME UID GID listed|hidden
//   login USER GID
//
// A hidden entry is found by its name or number but never listed, as in a directory with enumeration
// turned off; a login line is a group that only a login gets (a directory's nested groups), which no
// lookup shows. A missing file is an empty directory.
#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pthread.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DIRECTORY_FILE "/run/tavik-test-directory"
#define FIELDS 5

typedef struct {
    char* field[FIELDS];
    int count;
} Record;

// Splits `line` in place into its white-space-separated fields.
static void split(char* line, Record* r) {
    r->count = 0;
    for (char* save = NULL; r->count < FIELDS;) {
        char* f = strtok_r(r->count == 0 ? line : NULL, " \t\n", &save);
        if (f == NULL) break;
        r->field[r->count++] = f;
    }
}

// Calls `visit` with each record of the kind `kind` until it returns non-zero; returns that, or 0.
static int eachRecord(const char* kind, int (*visit)(const Record*, void*), void* context) {
    FILE* file = fopen(DIRECTORY_FILE, "re");
    if (file == NULL) return 0;
    char line[4096];
    int result = 0;
    while (result == 0 && fgets(line, sizeof line, file) != NULL) {
        Record r;
        split(line, &r);
        if (r.count > 0 && strcmp(r.field[0], kind) == 0) result = visit(&r, context);
    }
    fclose(file);
    return result;
}

static int listed(const Record* r, int at) {
    return r->count > at && strcmp(r->field[at], "listed") == 0;
}

static int hasMember(const Record* r, const char* user) {
    if (r->count < 4 || strcmp(r->field[3], "-") == 0) return 0;
    const size_t n = strlen(user);
    for (const char* m = r->field[3]; *m != '\0';) {
        const char* end = strchr(m, ',');
        const size_t len = end == NULL ? strlen(m) : (size_t)(end - m);
        if (len == n && strncmp(m, user, n) == 0) return 1;
        if (end == NULL) break;
        m = end + 1;
    }
    return 0;
}

// Copies `text` into the caller's buffer; NULL when it does not fit.
static char* take(const char* text, char** buffer, size_t* left) {
    const size_t n = strlen(text) + 1;
    if (n > *left) return NULL;
    char* out = memcpy(*buffer, text, n);
    *buffer += n;
    *left -= n;
    return out;
}

static enum nss_status fillGroup(const Record* r, struct group* g, char* buffer, size_t size, int* err) {
    // The member list's pointers first, aligned, then the strings.
    const uintptr_t misalign = (uintptr_t)buffer % sizeof(char*);
    const size_t skip = misalign == 0 ? 0 : sizeof(char*) - misalign;
    size_t members = 0;
    if (r->count >= 4 && strcmp(r->field[3], "-") != 0) {
        members = 1;
        for (const char* c = r->field[3]; *c != '\0'; ++c) members += *c == ',';
    }
    const size_t pointers = (members + 1) * sizeof(char*);
    if (size < skip + pointers) goto range;
    char** list = (char**)(buffer + skip);
    char* at = buffer + skip + pointers;
    size_t left = size - skip - pointers;
    g->gr_name = take(r->field[1], &at, &left);
    g->gr_passwd = take("*", &at, &left);
    if (g->gr_name == NULL || g->gr_passwd == NULL) goto range;
    g->gr_gid = (gid_t)strtoul(r->field[2], NULL, 10);
    size_t i = 0;
    if (members > 0) {
        char copy[4096];
        snprintf(copy, sizeof copy, "%s", r->field[3]);
        char* save = NULL;
        for (char* m = strtok_r(copy, ",", &save); m != NULL; m = strtok_r(NULL, ",", &save)) {
            if ((list[i++] = take(m, &at, &left)) == NULL) goto range;
        }
    }
    list[i] = NULL;
    g->gr_mem = list;
    return NSS_STATUS_SUCCESS;
range:
    *err = ERANGE;
    return NSS_STATUS_TRYAGAIN;
}

static enum nss_status fillUser(const Record* r, struct passwd* p, char* buffer, size_t size, int* err) {
    char* at = buffer;
    size_t left = size;
    p->pw_name = take(r->field[1], &at, &left);
    p->pw_passwd = take("*", &at, &left);
    p->pw_gecos = take("", &at, &left);
    p->pw_dir = take("/nonexistent", &at, &left);
    p->pw_shell = take("/usr/sbin/nologin", &at, &left);
    if (p->pw_name == NULL || p->pw_passwd == NULL || p->pw_gecos == NULL || p->pw_dir == NULL ||
        p->pw_shell == NULL) {
        *err = ERANGE;
        return NSS_STATUS_TRYAGAIN;
    }
    p->pw_uid = (uid_t)strtoul(r->field[2], NULL, 10);
    p->pw_gid = (gid_t)strtoul(r->field[3], NULL, 10);
    return NSS_STATUS_SUCCESS;
}

// One lookup or one step of a listing: the record it matches, copied into the caller's entry.
typedef struct {
    const char* name;  // by name, or
    long number;       // by number (-1: not by number), or
    long index;        // the index-th listed record (-1: not a listing)
    long seen;
    void* entry;
    char* buffer;
    size_t size;
    int* err;
    enum nss_status status;
} Query;

static int matches(const Record* r, Query* q, int listedAt) {
    if (q->index >= 0) return listed(r, listedAt) && q->seen++ == q->index;
    if (q->name != NULL) return strcmp(r->field[1], q->name) == 0;
    return strtol(r->field[2], NULL, 10) == q->number;
}

static int visitGroup(const Record* r, void* context) {
    Query* q = context;
    if (r->count < 5 || !matches(r, q, 4)) return 0;
    q->status = fillGroup(r, q->entry, q->buffer, q->size, q->err);
    return 1;
}

static int visitUser(const Record* r, void* context) {
    Query* q = context;
    if (r->count < 5 || !matches(r, q, 4)) return 0;
    q->status = fillUser(r, q->entry, q->buffer, q->size, q->err);
    return 1;
}

static enum nss_status find(const char* kind, int (*visit)(const Record*, void*), Query* q) {
    q->status = NSS_STATUS_NOTFOUND;
    eachRecord(kind, visit, q);
    return q->status;
}

static pthread_mutex_t listing = PTHREAD_MUTEX_INITIALIZER;
static long nextGroup, nextUser;

// The next listed record; an entry that does not fit is given again with a larger buffer.
static enum nss_status next(const char* kind, int (*visit)(const Record*, void*), long* at, void* entry,
                            char* buffer, size_t size, int* err) {
    pthread_mutex_lock(&listing);
    Query q = {NULL, -1, *at, 0, entry, buffer, size, err, NSS_STATUS_NOTFOUND};
    const enum nss_status status = find(kind, visit, &q);
    if (status == NSS_STATUS_SUCCESS) ++*at;
    pthread_mutex_unlock(&listing);
    return status;
}

enum nss_status _nss_tavikdir_setgrent(int stayopen) {
    (void)stayopen;
    pthread_mutex_lock(&listing);
    nextGroup = 0;
    pthread_mutex_unlock(&listing);
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tavikdir_endgrent(void) {
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tavikdir_getgrent_r(struct group* g, char* buffer, size_t size, int* err) {
    return next("group", visitGroup, &nextGroup, g, buffer, size, err);
}

enum nss_status _nss_tavikdir_getgrnam_r(const char* name, struct group* g, char* buffer, size_t size,
                                         int* err) {
    Query q = {name, -1, -1, 0, g, buffer, size, err, NSS_STATUS_NOTFOUND};
    return find("group", visitGroup, &q);
}

enum nss_status _nss_tavikdir_getgrgid_r(gid_t gid, struct group* g, char* buffer, size_t size, int* err) {
    Query q = {NULL, (long)gid, -1, 0, g, buffer, size, err, NSS_STATUS_NOTFOUND};
    return find("group", visitGroup, &q);
}

enum nss_status _nss_tavikdir_setpwent(int stayopen) {
    (void)stayopen;
    pthread_mutex_lock(&listing);
    nextUser = 0;
    pthread_mutex_unlock(&listing);
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tavikdir_endpwent(void) {
    return NSS_STATUS_SUCCESS;
}

enum nss_status _nss_tavikdir_getpwent_r(struct passwd* p, char* buffer, size_t size, int* err) {
    return next("user", visitUser, &nextUser, p, buffer, size, err);
}

enum nss_status _nss_tavikdir_getpwnam_r(const char* name, struct passwd* p, char* buffer, size_t size,
                                         int* err) {
    Query q = {name, -1, -1, 0, p, buffer, size, err, NSS_STATUS_NOTFOUND};
    return find("user", visitUser, &q);
}

enum nss_status _nss_tavikdir_getpwuid_r(uid_t uid, struct passwd* p, char* buffer, size_t size, int* err) {
    Query q = {NULL, (long)uid, -1, 0, p, buffer, size, err, NSS_STATUS_NOTFOUND};
    return find("user", visitUser, &q);
}

// What a login of one user gets from the directory: its groups that name them, listed or not, and its
// login lines for them.
typedef struct {
    const char* user;
    gid_t primary;
    long *start, *size;
    gid_t** groups;
    long limit;
    int added;
    int failed;
} Login;

static void add(Login* l, gid_t gid) {
    if (gid == l->primary) return;
    for (long i = 0; i < *l->start; ++i) {
        if ((*l->groups)[i] == gid) return;
    }
    if (*l->start == *l->size) {
        if (l->limit > 0 && *l->size >= l->limit) return;
        long grown = *l->size * 2 + 1;
        if (l->limit > 0 && grown > l->limit) grown = l->limit;
        gid_t* more = realloc(*l->groups, (size_t)grown * sizeof(gid_t));
        if (more == NULL) {
            l->failed = 1;
            return;
        }
        *l->groups = more;
        *l->size = grown;
    }
    (*l->groups)[(*l->start)++] = gid;
    l->added = 1;
}

static int visitMembership(const Record* r, void* context) {
    Login* l = context;
    if (r->count >= 4 && hasMember(r, l->user)) add(l, (gid_t)strtoul(r->field[2], NULL, 10));
    return 0;
}

static int visitLogin(const Record* r, void* context) {
    Login* l = context;
    if (r->count >= 3 && strcmp(r->field[1], l->user) == 0) add(l, (gid_t)strtoul(r->field[2], NULL, 10));
    return 0;
}

enum nss_status _nss_tavikdir_initgroups_dyn(const char* user, gid_t group, long* start, long* size,
                                             gid_t** groups, long limit, int* err) {
    Login l = {user, group, start, size, groups, limit, 0, 0};
    eachRecord("group", visitMembership, &l);
    eachRecord("login", visitLogin, &l);
    if (l.failed) {
        *err = ENOMEM;
        return NSS_STATUS_TRYAGAIN;
    }
    return l.added ? NSS_STATUS_SUCCESS : NSS_STATUS_NOTFOUND;
}
