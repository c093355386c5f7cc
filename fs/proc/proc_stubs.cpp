// Stubs standing in until /proc/tty is built: no terminal driver gets a /proc/tty/driver
// file.

struct tty_driver;

extern "C" {

void proc_tty_init(void) {}
void proc_tty_register_driver(struct tty_driver *) {}
void proc_tty_unregister_driver(struct tty_driver *) {}

} // extern "C"
