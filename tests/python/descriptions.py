"""What analyze_model's description holds, whichever reader made it."""

# The keys, in the order the description lists them.
KEYS = ["format", "param_count", "architecture", "context_length", "layer_count", "hidden_size",
        "attention_head_count", "attention_head_count_kv", "feed_forward_length", "kv_cache_size_mb",
        "memory_footprint_mb", "flops_per_token"]
