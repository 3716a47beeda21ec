// The network configuration module; its operations are exported with C linkage.
