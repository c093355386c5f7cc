// Stubs standing in until the key retention service is built.
#include <orvex/types.h>

extern "C" {

void key_init(void) {}
void integrity_load_keys(void) {}

} // extern "C"

struct cred;
struct key;

extern "C" {

// No key exists: nothing to drop, and an identity change has no keyring to tell.
void key_put(struct key *) {}
void key_fsuid_changed(struct cred *) {}
void key_fsgid_changed(struct cred *) {}
// No thread keyring can be made: the credential keeps none.
int install_thread_keyring_to_cred(struct cred *) { return 0; }

} // extern "C"
