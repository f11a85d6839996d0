import type { ModelConfig } from "./records";

export const defaultModelConfig: ModelConfig = {
  api_key: "",
  base_url: "https://api.openai.com/v1",
  model: "gpt-5-mini",
  max_context_tokens: 128000,
  max_tool_rounds: 30,
};
