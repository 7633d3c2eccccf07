// The Vantrel service process.
int main() { return 0; }
