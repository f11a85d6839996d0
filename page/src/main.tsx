import { StrictMode, useEffect, useState } from "react";
import "./styles.css";
import { createRoot } from "react-dom/client";
import { nativeCommands } from "./commands";
import { texts } from "./texts";

// Shows the product and the native side's platform answer.
function PlatformProbe() {
  const [shown, setShown] = useState("");
  useEffect(() => {
    nativeCommands.platform().then(
      (value) => setShown(JSON.stringify(value, null, 2)),
      (error) => setShown(String(error)),
    );
  }, []);
  return (
    <main>
      <h1 id="product">{texts.productName}</h1>
      <pre id="platform">{shown}</pre>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <PlatformProbe />
  </StrictMode>,
);
