// A shared object that is not a device plug-in: it exports something else.
extern "C" __attribute__((visibility("default"))) int qxr_not_a_factory() { return 7; }
