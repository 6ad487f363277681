// Stands in for a transport that is not built yet.
int main() { return 1; }
