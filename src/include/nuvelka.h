/* libbelmunta-nuvelka: one file on a WebDAV server as a local iSCSI disk. Plain C. */
#ifndef NUVELKA_H
#define NUVELKA_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NUVELKA_API __attribute__((visibility("default")))
#else
#define NUVELKA_API
#endif

/* Results: 0 for success or one of these. */
#define NUVELKA_E_FAIL (-1)         /* the server thread could not be created */
#define NUVELKA_E_ARG (-5)          /* missing, empty, too long, malformed or too small argument */
#define NUVELKA_E_STATE (-7)        /* call does not fit the library's state */
#define NUVELKA_E_NET (-8)          /* listening socket could not be created, bound or listened on */
#define NUVELKA_E_UNSUPPORTED (-9)  /* not available on this platform (mounting) */
#define NUVELKA_E_IO (-12)          /* remote or mock file unusable */

/* Results of nuvelka_disk_state. */
#define NUVELKA_DISK_BLANK 0
#define NUVELKA_DISK_FORMATTED 1
#define NUVELKA_DISK_UNKNOWN 2

NUVELKA_API const char *nuvelka_version(void);
NUVELKA_API const char *nuvelka_last_error(void);
/* extra_headers_json: a JSON object, or plain extra header text. Its string members:
 *   "headers"      extra request header lines ("Name: value\r\nOther: v").
 *   "allow_users"  local users who may use the target besides the host's own user and
 *                  root: "any", or a comma list of user names and numeric uids.
 *                  By default every other user's connection is closed before login.
 *   "chap_user"    with "chap_secret": initiators must log in to the disk with CHAP (MD5)
 *                  as this user (1 to 255 characters); discovery may use CHAP or None.
 *   "chap_secret"  the CHAP secret, 12 to 255 characters; never shown, wiped at disconnect.
 * The access keys apply to mock connections too; a bad value is NUVELKA_E_ARG. */
NUVELKA_API int nuvelka_connect(const char *url, const char *user, const char *pass,
                                const char *extra_headers_json);
NUVELKA_API int nuvelka_start(const char *remote_path, long long size_bytes, int iscsi_port);
NUVELKA_API int nuvelka_stop(void);
NUVELKA_API int nuvelka_disconnect(void);
NUVELKA_API int nuvelka_flush(void);
NUVELKA_API const char *nuvelka_stats(void);
NUVELKA_API int nuvelka_mount_ex(char letter, int allow_format);
NUVELKA_API int nuvelka_unmount(void);
NUVELKA_API int nuvelka_mount(char letter);
NUVELKA_API int nuvelka_disk_state(void);

#ifdef __cplusplus
}
#endif

#endif
