// Stub standing in until the HPET clock is built: it is never enabled.
extern "C" void hpet_disable(void) {}
