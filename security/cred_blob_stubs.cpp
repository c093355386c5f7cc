// Stubs standing in until a security module keeps a blob on credentials: no module has a
// part in a credential, so preparing, blank allocation and freeing have nothing to do.
#include <orvex/gfp.h>
#include <orvex/types.h>

struct cred;

extern "C" {

int security_prepare_creds(struct cred *, const struct cred *, gfp_t) { return 0; }
int security_cred_alloc_blank(struct cred *, gfp_t) { return 0; }
void security_cred_free(struct cred *) {}

} // extern "C"
