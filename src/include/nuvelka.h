/* libbelmunta-nuvelka: one file on a WebDAV server as a local iSCSI disk. Plain C.
 *
 * Use: nuvelka_connect, nuvelka_start, (initiators use the disk), nuvelka_stop,
 * nuvelka_disconnect. The library holds one connection and at most one
 * running target per process; there are no handles.
 *
 * Threads: every function may be called from any thread. The functions that
 * touch the connection or the target take one process-wide lock and run one
 * at a time; nuvelka_start, nuvelka_stop and nuvelka_flush hold it across
 * their network requests, so a call can wait for another's HTTP traffic
 * (except that a nuvelka_disconnect cancels a nuvelka_stop's write-back
 * rather than waiting for it: see nuvelka_disconnect; and nuvelka_stats
 * never waits).
 *
 * Results: 0 for success, or one of the NUVELKA_E_* codes below; a failing
 * call leaves a message in nuvelka_last_error(). Returned texts belong to the
 * library: never free them.
 *
 * Build with pkg-config (pkg-config --cflags --libs belmunta-nuvelka) or
 * CMake (find_package(BelmuntaNuvelka) and the target
 * BelmuntaNuvelka::belmunta-nuvelka). */
#ifndef NUVELKA_H
#define NUVELKA_H

/* NUVELKA_VERSION_MAJOR, _MINOR, _PATCH, NUVELKA_VERSION_STRING and
 * NUVELKA_TARGET_NAME of this build. */
#include "nuvelka_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NUVELKA_API __attribute__((visibility("default")))
#else
#define NUVELKA_API
#endif

/* Results: 0 for success or one of these. */
#define NUVELKA_E_FAIL (-1)         /* not returned by this version; kept for older hosts */
#define NUVELKA_E_ARG (-5)          /* missing, empty, too long, malformed or too small argument */
#define NUVELKA_E_STATE (-7)        /* call does not fit the library's state */
#define NUVELKA_E_NET (-8)          /* the target's port or server thread could not be set up */
#define NUVELKA_E_UNSUPPORTED (-9)  /* not available on this platform (mounting) */
#define NUVELKA_E_IO (-12)          /* remote or mock file unusable */

/* Results of nuvelka_disk_state. */
#define NUVELKA_DISK_BLANK 0
#define NUVELKA_DISK_FORMATTED 1
#define NUVELKA_DISK_UNKNOWN 2

/* The library's version, NUVELKA_VERSION_STRING of the build it came from.
 * A constant text. Any thread, any time; leaves the last error alone. */
NUVELKA_API const char *nuvelka_version(void);

/* The text of the most recent failure, or "" after a call that emptied it
 * and succeeded. At most 511 bytes. The library's own threads write failures
 * of background write-backs here too. The pointer is to a copy made for the
 * calling thread: it stays valid and unchanged until that thread calls
 * nuvelka_last_error again. Never free it. */
NUVELKA_API const char *nuvelka_last_error(void);

/* Stores the connection settings and picks the HTTP transport; no request
 * is made yet (nuvelka_start makes the first).
 *   url   WebDAV base URL, http:// or https://, at most 767 characters
 *         without its trailing slashes. A url that begins with "mock" makes a
 *         local file (the remote_path of nuvelka_start) stand in for the
 *         remote file; user and pass are then ignored.
 *   user, pass  credentials for Basic or Digest authentication, each at
 *         most 255 bytes (longer ones are refused, never cut); null or "" for
 *         none.
 *   options  null, "", a plain header text, or a JSON object (first non-blank
 *         character "{") with these keys, each optional:
 *     "headers"  string: extra request header lines, separated by line
 *                breaks or commas ("Name: value\r\nOther: value"); cut at
 *                1023 characters. A plain header text (not starting with
 *                "{") is taken as this value.
 *     "ca_file"  string: a PEM file of CA certificates that HTTPS servers
 *                are verified against instead of the system's store (so a
 *                server with a certificate from your own CA is trusted).
 *                Must be readable now. Verification itself cannot be turned
 *                off. The library reads no environment variable for this.
 *     "verbose"  true or false (default): when true, the library writes one
 *                line to stderr for each HTTP request (method, URL without
 *                credentials, range, status, time) and for each iSCSI login
 *                and logout, until nuvelka_disconnect.
 *     "break_lock"  true or false (default): a start on a file whose WebDAV
 *                lock another host holds takes that lock over (UNLOCK with
 *                the holder's token, then its own LOCK; the last error then
 *                names the holder in a warning) instead of failing. Only for
 *                a lock that a crashed host left behind. A stale lock of
 *                this host (its owner text names a process that no longer
 *                runs, another boot, or this process) is broken without it.
 *     "allow_users"  string: local users who may use the target besides the
 *                host's own user and root: "any", or a comma list of user
 *                names and numeric uids. By default every other user's
 *                connection is closed before login.
 *     "chap_user"  string: with "chap_secret", initiators must log in to the
 *                disk with CHAP (MD5) as this user (1 to 255 characters);
 *                discovery may use CHAP or None.
 *     "chap_secret"  string: the CHAP secret, 12 to 255 characters; never
 *                shown, wiped at disconnect.
 *     "retry_window"  whole number of seconds, 0 to 86400 (default 25): how
 *                long one SCSI command may wait for the server while it
 *                fails, counted from the command's arrival. Within the
 *                window the target keeps retrying the server; at its end the
 *                command is answered: GOOD if the server came back, CHECK
 *                CONDITION otherwise. 0 means forever: commands wait for the
 *                server as long as it takes, while the session is kept
 *                alive. The default stays below the 30 s after which Linux's
 *                SCSI layer times a command out; a window longer than that
 *                only makes sense with a longer timeout in
 *                /sys/block/sdX/device/timeout. qemu has no command timeout,
 *                so qemu and VM users may prefer 0.
 *     "read_only"  true or false (default): serve the file write-protected.
 *                No LOCK, PUT, DELETE or scratch file is ever sent, so any
 *                HTTP or HTTPS server will do, WebDAV or not, as long as it
 *                answers a ranged GET with 206 (the start fails otherwise,
 *                saying so). The file's size comes from PROPFIND where the
 *                server speaks WebDAV, else from HEAD's Content-Length, else
 *                from the Content-Range of a one-byte ranged GET. The file
 *                is never created nor grown: a missing file, or a size_bytes
 *                larger than the file, fails the start with -5; a smaller
 *                one serves the file's first size_bytes. The LUN reports
 *                itself write-protected (WP in MODE SENSE): WRITE, WRITE
 *                SAME, UNMAP and the like get CHECK CONDITION, DATA PROTECT,
 *                WRITE PROTECTED (sense key 7, ASC 0x27); SYNCHRONIZE CACHE
 *                is GOOD. Every ranged GET's ETag (compared weakly),
 *                Last-Modified and Content-Range length must match what the
 *                start saw: once the file changed on the server, every read
 *                that needs the server fails (the last error says "changed
 *                on the server") rather than mix two versions. Also for mock
 *                connections: the file is then opened for reading only.
 *     "follow_redirects"  "same" (default) or "any": with "read_only", a
 *                redirect (301, 302, 303, 307, 308) of the start's first
 *                request is followed once, and its Location serves every
 *                later request. "same" refuses one to another scheme or
 *                host (-12, "another scheme or host"); "any" follows it
 *                there too, credentials included. A second redirect fails
 *                the start.
 *     "cache_size"  whole number of bytes, at least 67108864 (64 MiB), a
 *                multiple of 2097152 (2 MiB), at most 1 TiB; default
 *                268435456 (256 MiB): the chunk cache, cache_size / 2 MiB
 *                slots of 2 MiB, each buffer allocated on first use. Memory
 *                beyond the buffers: about 1.2 KiB of bookkeeping per slot
 *                (0.06 % of cache_size), and while writes meet write-backs
 *                in flight up to 32 more 2 MiB buffers (64 MiB; none for a
 *                read-only disk). nuvelka-serve as a whole stays below
 *                cache_size + cache_size / 1024 + 48 MiB.
 *         The access keys and "verbose" apply to mock connections too,
 *         where "headers" and "ca_file" are not used. The object is read
 *         strictly: an unknown key, a value of the wrong type, a key given
 *         twice or malformed JSON fails with -5 and a message that names the
 *         fault. Strings take every JSON escape.
 * Returns 0; -7 when already connected; -5 for a missing, too long or
 * malformed url, a user name or password over 255 bytes, a bad options
 * text or value (a "cache_size" that is too small or not a multiple of
 * 2 MiB, a "follow_redirects" other than "same" or "any", an unknown user in
 * "allow_users", a CHAP secret that is too short), or an unreadable ca_file;
 * -12 when no HTTP transport exists in this build. */
NUVELKA_API int nuvelka_connect(const char *url, const char *user, const char *pass, const char *options);

/* Makes the remote file (or the mock file) at least size_bytes long and
 * starts the iSCSI target (a "read_only" connection writes nothing: see
 * there for what its start does instead) on 127.0.0.1:iscsi_port (3261 when iscsi_port is 0
 * or negative). Before the target accepts connections, and before a byte of
 * the disk file is written, the server must prove that it can hold the
 * disk: an existing file's last byte is read with a ranged GET (206
 * required), then a scratch file ".NAME.probe" in the disk's folder is
 * written whole (8 KiB), given a partial PUT of 1 KiB in its middle, read
 * back and deleted. A server that
 * refuses partial PUT, replaces the file with the PUT's body, appends it or
 * cuts the file off is refused (-12, the message names what it does) with
 * the disk file untouched; so is a folder where the scratch file cannot be
 * created. Only then is the disk file locked (an exclusive WebDAV write
 * lock, owner text "nuvelka on HOST, process PID, boot BOOT-ID", held until
 * nuvelka_stop; a stale lock of this host is broken with a warning, see
 * "break_lock"; a server without locks leaves a warning in
 * nuvelka_last_error and the start goes on), extended or created when
 * needed, its last byte read (on an existing file written back unchanged),
 * and its size confirmed with a PROPFIND. A file the start created is
 * deleted again when the start fails at the server. Requests that meet
 * transient failures (5xx but 501/505, 429, resets, timeouts) are retried
 * until the retry window ("retry_window") has passed since each began.
 * The disk has size_bytes rounded down to a multiple of 2 MiB,
 * in 512-byte blocks; its target name is NUVELKA_TARGET_NAME, LUN 0.
 * A size_bytes of 0 serves an existing file at its own size rounded down to
 * 2 MiB ("capacity" in nuvelka_stats tells it): -5 with "PATH does not exist:
 * give the size of a new disk" when there is no such file (nothing is
 * created), or with "... holds less than the 64 MiB of the smallest disk"
 * when it is smaller than 64 MiB. A file longer than size_bytes is never
 * shortened: the disk is its first size_bytes.
 *   remote_path  the file below the base URL (leading slashes ignored; each
 *         path segment is percent-encoded, so blanks and reserved characters
 *         name the file itself), or the mock file's path in mock mode.
 * Returns 0; -7 when not connected, already running, or a failed
 * nuvelka_stop still holds chunks not on the server; -5 for an empty
 * remote_path, a size below 64 MiB (67108864) or a path too long for the
 * base URL; -12 when the server or the mock file cannot be used (the message
 * says which request failed and how; a file locked by another host fails
 * with a message that contains "locked", the holder's owner text and how to
 * take the lock over with "break_lock"); -8
 * when the target cannot be served: the port cannot be bound or listened on
 * ("bind failed on 127.0.0.1:PORT: REASON (...)", e.g. "Address already in
 * use"), or its thread cannot be created. The port is bound before anything
 * else, so a busy port fails with nothing created, extended or locked on the
 * server. */
NUVELKA_API int nuvelka_start(const char *remote_path, long long size_bytes, int iscsi_port);

/* Stops the target: ends every connection (commands still waiting for the
 * server give up; write-backs in flight go on), joins the target's threads,
 * closes the port and writes every dirty chunk back, waiting for the server
 * up to the retry window. Returns 0 when everything was written back (the
 * cache is released and the remote file unlocked); -7 when the target is not
 * running and nothing is left to write back. -12 when chunks could not be
 * written back, or not within the retry window (write-backs in flight then
 * go on): the target stays stopped, but the chunks are kept, and the message
 * says how many are not on the server, why, and that calling nuvelka_stop
 * again retries. Each later nuvelka_stop retries
 * the write-back (0 once all are written); meanwhile nuvelka_start is
 * refused with -7 and "dirty_chunks" in nuvelka_stats counts them. Only
 * nuvelka_disconnect gives them up, also one called from another thread
 * while this call writes back, which cancels it. While a write-back request
 * is being retried, nuvelka_last_error (read from another thread) says so, e.g.
 * "PUT URL returned HTTP 503, retrying in 2.0 s".
 * Once the server has shown that it does not keep the file (a PUT answered
 * 201 for the existing file, a changed size after the first write-back, the
 * lock taken over by someone else), writing stops: every later write and
 * stop fails with that message, and the data not on the server stays in
 * memory until nuvelka_disconnect discards it. */
NUVELKA_API int nuvelka_stop(void);

/* Stops a running target first (as nuvelka_stop), then forgets the settings;
 * credentials are wiped. Returns 0, also when not connected; -12 when chunks
 * that a failed stop kept (or this one's own stop could not write) were
 * discarded: the message says how many ("disconnected: N chunks (M MiB)
 * that were not on the server were discarded"). The disconnect is done
 * either way.
 * Called from another thread while nuvelka_stop is writing back, it cancels
 * that write-back instead of waiting for it: the requests in flight are
 * cancelled, that nuvelka_stop returns -12 soon after, and this call
 * discards the chunks that were not written and reports how many, as
 * above. This is how a program gives up a stop that waits for a server
 * that does not come back. */
NUVELKA_API int nuvelka_disconnect(void);

/* Writes every dirty chunk back now, waiting for the server up to the retry
 * window. Returns 0; -7 when the target is not running; -12 when a chunk
 * could not be written back, or not within the window (it stays dirty and is
 * tried again; a write-back the server still holds goes on). */
NUVELKA_API int nuvelka_flush(void);

/* The counters as one line of JSON, e.g.
 * {"running":1,"connected":1,"port":3261,"capacity":1073741824,
 *  "cache_hits":10,"cache_misses":2,"http_bytes_r":4194304,"http_bytes_w":0,
 *  "dirty_chunks":0,...}. Unknown members may be added; read by name. The
 * text is in a buffer of the calling thread, valid until that thread calls
 * nuvelka_stats again. Never free it. Any time; leaves the last error alone.
 * Never waits for a start or a stop that holds the process-wide lock: while
 * one runs, "running", the counters and "dirty_chunks" are current and
 * "connected", "port" and "capacity" are the values seen last. */
NUVELKA_API const char *nuvelka_stats(void);

/* Mounting exists only on Windows: always -9 here (message set). */
NUVELKA_API int nuvelka_mount_ex(char letter, int allow_format);
/* Always 0 here. */
NUVELKA_API int nuvelka_unmount(void);
/* nuvelka_mount_ex(letter, 0). */
NUVELKA_API int nuvelka_mount(char letter);

/* What the disk's first block holds: all zero (NUVELKA_DISK_BLANK), a
 * partition table or an NTFS, exFAT or FAT32 boot sector
 * (NUVELKA_DISK_FORMATTED), or anything else or a failed read
 * (NUVELKA_DISK_UNKNOWN; a failed read sets the message). -7 when the target
 * is not running. */
NUVELKA_API int nuvelka_disk_state(void);

#ifdef __cplusplus
}
#endif

#endif
