import { useCallback, useMemo, useState } from "react";
import { createLocalBackend } from "../backends";
import { saveModelConfig } from "../deviceVault";
import { defaultModelConfig } from "../modelConfig";
import type { ModelConfig } from "../records";
import type { Banner } from "./banner";

/** The model configuration of local runs, and the local backend made from it. */
export function useModelConfig(banner: Banner) {
  const [config, setConfig] = useState<ModelConfig>(defaultModelConfig);
  const [dialogOpen, setDialogOpen] = useState(false);
  const localBackend = useMemo(() => createLocalBackend(() => config), [config]);
  const { report } = banner;
  // Saved from the settings dialog: stored without waiting, a failure shown.
  const change = useCallback(
    (next: ModelConfig) => {
      setConfig(next);
      saveModelConfig(next).catch(report);
    },
    [report],
  );
  return { config, localBackend, change, restore: setConfig, dialogOpen, setDialogOpen };
}

export type ModelSettings = ReturnType<typeof useModelConfig>;
