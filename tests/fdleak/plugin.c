/* A module that the fork storm loads and unloads over and over, so that
 * forks are taken while another thread is inside dlopen or dlclose. */
int fdtest_plugin_value(void) { return 42; }
