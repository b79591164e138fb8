// The baseline of the dispatch benchmark: a static program that does
// nothing, so its cost is what the kernel and the C runtime need for any
// process at all.
int main() { return 0; }
