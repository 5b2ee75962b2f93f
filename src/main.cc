// Entry point of norvane_mcp_cli.
int main() { return 0; }
