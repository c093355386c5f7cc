// Stubs standing in until the user-mode helper is built: no user program can be started.
#include <orvex/errno.h>
#include <orvex/types.h>

extern "C" {

int __usermodehelper_disable(int) { return 0; }
void usermodehelper_enable(void) {}
int call_usermodehelper(const char *, char **, char **, int) { return -ENOENT; }

} // extern "C"
