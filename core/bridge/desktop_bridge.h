/* The core library's C interface: one JSON command in, one JSON reply out.
 *
 * Every function may be called from any thread, also while the library is
 * still loading (such a call waits until loading has finished). Each string
 * the core returns is released exactly once with DesktopFree. */
#ifndef BRINDLEX_CORE_BRIDGE_DESKTOP_BRIDGE_H_
#define BRINDLEX_CORE_BRIDGE_DESKTOP_BRIDGE_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one command (a NUL-terminated UTF-8 JSON text, copied before use) on
 * the calling thread, which it may block for the operation's budget. Never
 * returns null. */
char* DesktopCall(const char* command);

/* Releases a string returned by DesktopCall or DesktopEmergencyRecord; null
 * is ignored. */
void DesktopFree(char* text);

/* Hands the core one line of text that has no other way out. Returns an
 * empty string. */
char* DesktopEmergencyRecord(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* BRINDLEX_CORE_BRIDGE_DESKTOP_BRIDGE_H_ */
